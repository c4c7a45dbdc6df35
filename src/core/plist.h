#pragma once
// plist::Value is one property-list value in memory: dictionary (keys in their order, each once),
// array, string, integer, real, boolean, date or data. Values are plain data (deep copies).
//
//   Result<plist::Value> v = plist::parse(bytes);     // XML (or binary) property list
//   Result<std::string> xml = plist::write_xml(*v);   // Apple's XML form, version 1.0, tab indents
//   json::Value j = plist::to_json(*v);               // the JSON form used in records
//
// JSON form: dictionary -> object (same key order), array -> array, string -> string, integer and
// real -> number, boolean -> true/false, data -> array of byte values, date -> its XML text
// ("2024-01-02T03:04:05Z"). Reading the JSON form back turns whole numbers into integers and others
// into reals; a date and data come back as a string and an array of integers (the form does not
// tell them apart). json::Codec<plist::Value> lets records hold such values (null is refused).
//
// The XML goes through libplist, which keeps dictionary order on reading. Nesting deeper than 128
// levels is refused before any recursion.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.h"
#include "core/json_record.h"
#include "core/json_value.h"

namespace brivel::plist {

class Value;
// Declared ahead of the aliases so the enumerators do not hide them.
enum class Kind { Dictionary, Array, String, Integer, Real, Bool, Date, Data };
using Array = std::vector<Value>;
using Dictionary = std::vector<std::pair<std::string, Value>>;
using Data = std::vector<std::uint8_t>;

// A moment as seconds since 2001-01-01T00:00:00Z, whole seconds and microseconds.
struct Date {
  std::int64_t seconds = 0;
  std::int32_t microseconds = 0;
  bool operator==(const Date&) const = default;
};

class Value {
 public:
  using Kind = plist::Kind;

  Value() = default;  // an empty dictionary
  Value(Dictionary d) : data_(std::move(d)) {}
  Value(Array a) : data_(std::move(a)) {}
  Value(std::string s) : data_(std::move(s)) {}
  Value(const char* s) : data_(std::string(s)) {}
  Value(std::int64_t i) : data_(i) {}
  Value(int i) : data_(static_cast<std::int64_t>(i)) {}
  Value(double d) : data_(d) {}
  Value(bool b) : data_(b) {}
  Value(Date d) : data_(d) {}
  Value(Data d) : data_(std::move(d)) {}

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  const Dictionary* as_dictionary() const { return std::get_if<Dictionary>(&data_); }
  Dictionary* as_dictionary() { return std::get_if<Dictionary>(&data_); }
  const Array* as_array() const { return std::get_if<Array>(&data_); }
  const std::string* as_string() const { return std::get_if<std::string>(&data_); }
  std::optional<std::int64_t> as_integer() const;
  std::optional<double> as_real() const;
  std::optional<bool> as_bool() const;
  const Date* as_date() const { return std::get_if<Date>(&data_); }
  const Data* as_data() const { return std::get_if<Data>(&data_); }

  // The value under `key` when this is a dictionary that has it.
  const Value* find(std::string_view key) const;
  // Sets `key` in a dictionary (replacing in place, or appending); false when this is no dictionary.
  bool set(std::string key, Value value);

  bool operator==(const Value& other) const = default;

 private:
  std::variant<Dictionary, Array, std::string, std::int64_t, double, bool, Date, Data> data_;
};

Result<Value> parse(std::string_view bytes);
Result<std::string> write_xml(const Value& value);

json::Value to_json(const Value& value);
// Fails on null anywhere (a property list has no null).
Result<Value> from_json(const json::Value& value);

}  // namespace brivel::plist

namespace brivel::json {
template <>
struct Codec<plist::Value> {
  static bool read(Reader& r, plist::Value& out);
  static void write(Writer& w, const plist::Value& v);
};
}  // namespace brivel::json
