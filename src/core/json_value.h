#pragma once
// json::Value is one JSON value held in memory: null, boolean, integer (signed and unsigned kept
// apart), double, string, array or object. Objects keep their keys in insertion order and never hold
// a key twice (inserting an existing key replaces its value in place). Values are plain data: copies
// are deep, and a value may be handed between threads but not shared for writing.
//
//   json::Object o;
//   o.insert("name", "vpn");          // string
//   o.insert("port", 443u);           // unsigned integer
//   json::Value v = std::move(o);
//   if (const json::Value* p = v.find("port"); p && p->is_integer()) ...
//
// A non-negative signed integer is kept as unsigned, so 5 and 5u compare equal; an integer never
// equals a double (1 and 1.0 are different values, as they are written differently).
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace brivel::json {

class Value;
struct Member;

// Declared ahead of the Array alias so the enumerator does not hide it.
enum class Kind { Null, Bool, Signed, Unsigned, Double, String, Array, Object };

class Object {
 public:
  Object();
  Object(const Object& other);
  Object(Object&&) noexcept;
  Object& operator=(const Object& other);
  Object& operator=(Object&&) noexcept;
  ~Object();

  // Adds the key at the end, or replaces the value of an existing key where it stands.
  void insert(std::string key, Value value);
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // Removes the key, keeping the order of the others; false when it was not there.
  bool erase(std::string_view key);

  std::size_t size() const;
  bool empty() const;
  std::vector<Member>::const_iterator begin() const;
  std::vector<Member>::const_iterator end() const;
  std::vector<Member>::iterator begin();
  std::vector<Member>::iterator end();

  bool operator==(const Object& other) const;  // same keys, same order, equal values

 private:
  std::ptrdiff_t index_of(std::string_view key) const;
  void rebuild_index();

  std::vector<Member> members_;
  // Built once an object grows large, so reading a hostile document stays linear.
  std::unique_ptr<std::unordered_map<std::string, std::size_t>> index_;
};

using Array = std::vector<Value>;

class Value {
 public:
  using Kind = json::Kind;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : data_(b) {}
  template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
  Value(I n) {
    if constexpr (std::is_signed_v<I>) {
      if (n < 0) {
        data_ = static_cast<std::int64_t>(n);
        return;
      }
    }
    data_ = static_cast<std::uint64_t>(n);
  }
  Value(double d) : data_(d) {}
  Value(std::string s) : data_(std::move(s)) {}
  Value(std::string_view s) : data_(std::string(s)) {}
  Value(const char* s) : data_(std::string(s)) {}
  Value(Array a) : data_(std::move(a)) {}
  Value(Object o) : data_(std::move(o)) {}

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_integer() const { return kind() == Kind::Signed || kind() == Kind::Unsigned; }
  bool is_number() const { return is_integer() || kind() == Kind::Double; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }

  // Each accessor answers nullopt/nullptr when the value is of another kind.
  std::optional<bool> as_bool() const;
  std::optional<std::uint64_t> as_u64() const;  // an integer that fits
  std::optional<std::int64_t> as_i64() const;   // an integer that fits
  std::optional<double> as_double() const;      // any number
  const std::string* as_string() const { return std::get_if<std::string>(&data_); }
  const Array* as_array() const { return std::get_if<Array>(&data_); }
  Array* as_array() { return std::get_if<Array>(&data_); }
  const Object* as_object() const { return std::get_if<Object>(&data_); }
  Object* as_object() { return std::get_if<Object>(&data_); }

  // The member of an object; nullptr when this is not an object or has no such key.
  const Value* find(std::string_view key) const;

  bool operator==(const Value& other) const = default;

 private:
  std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, Array, Object> data_;
};

struct Member {
  std::string key;
  Value value;
  bool operator==(const Member&) const = default;
};

// `value` with the keys of every object, at every depth, reordered by their bytes ("a" before
// "ab", "Z" before "a"), so any writer puts them in that order and two values compare by content.
Value sort_keys(Value value);

}  // namespace brivel::json
