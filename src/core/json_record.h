#pragma once
// The record binder: gives a C++ struct its JSON forms from one declaration of its fields.
//
//   struct Service { std::string id; std::string name; };
//   // Beside the struct, in its namespace (found by argument-dependent lookup):
//   inline const auto& json_record(const Service*) {
//     using namespace brivel::json;
//     static const auto r = record<Service>("Service", Unknown::Ignore,
//         field("id", &Service::id),
//         field("name", &Service::name));
//     return r;
//   }
//   Result<Service> s = json::read_record<Service>(text);   // whole text: one value + white space
//   std::string out = json::write_record_pretty(*s);         // or write_record_compact
//
// Fields are written in declared order. Reading accepts keys in any order, or an array of the
// values in declared order ("struct Service with 2 elements" when short; "trailing characters"
// when long); a key given twice fails ("duplicate field `id`"); keys not declared fail
// (Unknown::Reject: "unknown field `x`, expected `id` or `name`") or are skipped (Unknown::Ignore).
// Per field:
//   field(name, &T::m)         required ("missing field `m`"), unless m is a std::optional, which
//                              reads as empty when the key is missing (not in the array form) and
//                              is written as null
//   .or_default()              a missing key (or array element) reads as M{}
//   .default_to(value)         a missing key (or array element) reads as `value`
//   .omit_if_empty()           not written while the optional is empty (or string/list/map empty)
//   .using_codec<C>()          read/written by C (static bool read(Reader&, M&), static void
//                              write(Writer&, const M&)) instead of Codec<M>
// Enums travel as strings: declare `constexpr auto json_enum(const E*)` returning
// json::enum_names("A", "B") (values 0, 1, ... in that order); other texts fail with
// "unknown variant `x`, expected `A` or `B`".
// Nested in a bigger document: `json::Writer w(out, Style::Pretty, level); json::write(w, rec);`
// A field codec reports a bad value with r.invalid_value(describe_string(s), "what") and returns
// r.fix_position(), so its message reads and is placed like the built-in ones.
// Member types: bool, integers (range-checked: "invalid value: integer `-1`, expected u32"),
// double, std::string, json::Value, std::optional, std::vector, std::set, std::map<std::string, V>,
// records and enums; specialise json::Codec<M> for anything else.
//
// A failure reads exactly as the reader's (json_reader.h), with " at line L column C" when read
// from text; read_record_value() reads an already parsed Value and reports no position.
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/json_reader.h"
#include "core/json_value.h"
#include "core/json_writer.h"

namespace brivel::json {

template <class T>
struct Codec;  // specialised below and by users

enum class Unknown { Reject, Ignore };

// ---------------------------------------------------------------- declarations

template <class T>
concept Record = requires { json_record(static_cast<const T*>(nullptr)); };

template <class T>
concept Enum = std::is_enum_v<T> && requires { json_enum(static_cast<const T*>(nullptr)); };

template <std::size_t N>
struct EnumNames {
  std::array<std::string_view, N> names;
};
template <class... S>
constexpr EnumNames<sizeof...(S)> enum_names(S... names) {
  return {{std::string_view(names)...}};
}

template <class M>
struct IsOptional : std::false_type {};
template <class M>
struct IsOptional<std::optional<M>> : std::true_type {};

enum class Presence { Required, Optional, Default };

template <class T, class M, class C = Codec<M>>
struct Field {
  using Owner = T;
  using Member = M;
  using Coder = C;

  std::string_view name;
  M T::*member = nullptr;
  Presence presence = IsOptional<M>::value ? Presence::Optional : Presence::Required;
  std::optional<M> fallback;  // Presence::Default; empty means M{}
  bool omit_empty = false;

  Field or_default() const {
    Field f = *this;
    f.presence = Presence::Default;
    f.fallback.reset();
    return f;
  }
  Field default_to(M value) const {
    Field f = *this;
    f.presence = Presence::Default;
    f.fallback = std::move(value);
    return f;
  }
  Field omit_if_empty() const {
    Field f = *this;
    f.omit_empty = true;
    return f;
  }
  template <class C2>
  Field<T, M, C2> using_codec() const {
    Field<T, M, C2> f;
    f.name = name;
    f.member = member;
    f.presence = presence;
    f.fallback = fallback;
    f.omit_empty = omit_empty;
    return f;
  }
  M default_value() const { return fallback ? *fallback : M{}; }
};

template <class T, class M>
Field<T, M> field(std::string_view name, M T::*member) {
  Field<T, M> f;
  f.name = name;
  f.member = member;
  return f;
}

template <class T, class... F>
struct RecordSpec {
  std::string_view name;  // "Config": messages say "struct Config"
  Unknown unknown;
  std::tuple<F...> fields;
};

template <class T, class... F>
RecordSpec<T, F...> record(std::string_view name, Unknown unknown, F... fields) {
  static_assert((std::is_same_v<typename F::Owner, T> && ...), "every field must belong to the record");
  return RecordSpec<T, F...>{name, unknown, std::tuple<F...>(std::move(fields)...)};
}

// ---------------------------------------------------------------- entry points

template <class T>
bool read(Reader& r, T& out) {
  return Codec<T>::read(r, out);
}
template <class T>
void write(Writer& w, const T& value) {
  Codec<T>::write(w, value);
}

template <class T>
Result<T> read_record(std::string_view text) {
  Reader r(text);
  T out{};
  if (!read(r, out) || !r.end()) return std::unexpected(r.take_error());
  return out;
}

template <class T>
Result<T> read_record_value(const Value& value) {
  const std::string text = write_compact(value);
  Reader r(text, /*positions=*/false);
  T out{};
  if (!read(r, out) || !r.end()) return std::unexpected(r.take_error());
  return out;
}

template <class T>
std::string write_record_compact(const T& value) {
  std::string out;
  Writer w(out, Style::Compact);
  write(w, value);
  return out;
}

template <class T>
std::string write_record_pretty(const T& value) {
  std::string out;
  Writer w(out, Style::Pretty);
  write(w, value);
  return out;
}

// The record as a generic value (keys in declared order; write it sorted where a form says so).
// The writer emits only valid UTF-8, so a record's own text never fails to read back; what still
// can (a value nested deeper than the reader allows) is the reader's error, never a silent null.
template <class T>
Result<Value> to_value(const T& value) {
  return parse(write_record_compact(value));
}

// "unknown field `x`, expected one of `a`, `b`, `c`" and the like.
std::string one_of(const std::string_view* names, std::size_t count);
std::string unknown_field_message(std::string_view key, const std::string_view* names, std::size_t count);
std::string unknown_variant_message(std::string_view text, const std::string_view* names, std::size_t count);

// ---------------------------------------------------------------- scalars

namespace detail {
template <class I>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<I, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<I, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<I, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<I, std::uint64_t>) return "u64";
  else if constexpr (std::is_same_v<I, std::int8_t>) return "i8";
  else if constexpr (std::is_same_v<I, std::int16_t>) return "i16";
  else if constexpr (std::is_same_v<I, std::int32_t>) return "i32";
  else if constexpr (std::is_same_v<I, std::int64_t>) return "i64";
  else return "integer";
}

// Reads any JSON number (the caller has checked the first byte).
bool read_number(Reader& r, Number& n, std::string_view expected);
}  // namespace detail

template <>
struct Codec<bool> {
  static bool read(Reader& r, bool& out);
  static void write(Writer& w, bool b) { w.boolean(b); }
};

template <>
struct Codec<std::string> {
  static bool read(Reader& r, std::string& out);
  static void write(Writer& w, const std::string& s) { w.string(s); }
};

template <>
struct Codec<double> {
  static bool read(Reader& r, double& out);
  static void write(Writer& w, double d) { w.number(d); }
};

template <>
struct Codec<Value> {
  static bool read(Reader& r, Value& out) { return r.read_value(out); }
  static void write(Writer& w, const Value& v) { w.value(v); }
};

template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
struct Codec<I> {
  static bool read(Reader& r, I& out) {
    constexpr std::string_view name = detail::integer_name<I>();
    Number n;
    if (!detail::read_number(r, n, name)) return false;
    switch (n.kind) {
      case Number::Kind::Unsigned:
        if (n.u > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) break;
        out = static_cast<I>(n.u);
        return true;
      case Number::Kind::Signed:
        if constexpr (std::is_signed_v<I>) {
          if (n.i < static_cast<std::int64_t>(std::numeric_limits<I>::min())) break;
          out = static_cast<I>(n.i);
          return true;
        }
        break;
      case Number::Kind::Double:
        r.invalid_type(describe(n), name);
        return r.fix_position();
    }
    r.invalid_value(describe(n), name);
    return r.fix_position();
  }
  static void write(Writer& w, I n) { w.number(n); }
};

// ---------------------------------------------------------------- containers

template <class M>
struct Codec<std::optional<M>> {
  static bool read(Reader& r, std::optional<M>& out) {
    if (r.peek_token() == 'n') {
      r.eat();
      if (!r.parse_ident("ull")) return false;
      out.reset();
      return true;
    }
    M value{};
    if (!Codec<M>::read(r, value)) return false;
    out = std::move(value);
    return true;
  }
  static void write(Writer& w, const std::optional<M>& v) {
    if (v) {
      Codec<M>::write(w, *v);
    } else {
      w.null();
    }
  }
};

namespace detail {
// Reads "[...]" element by element through `each(reader)`; "a sequence" otherwise.
template <class Each>
bool read_sequence(Reader& r, Each each) {
  auto c = r.peek_token();
  if (!c) return r.peek_error(Syntax::EofWhileParsingValue);
  if (*c != '[') return r.peek_invalid_type("a sequence");
  if (!r.enter()) return false;
  r.eat();
  bool first = true;
  bool more = true;
  bool ok = true;
  while ((ok = r.next_element(first, more)) && more) {
    if (!(ok = each(r))) break;
  }
  r.leave();
  const bool closed = r.end_array();
  if (!ok || !closed) return r.fix_position();
  return true;
}
}  // namespace detail

template <class M>
struct Codec<std::vector<M>> {
  static bool read(Reader& r, std::vector<M>& out) {
    out.clear();
    return detail::read_sequence(r, [&](Reader& rr) {
      M item{};
      if (!Codec<M>::read(rr, item)) return false;
      out.push_back(std::move(item));
      return true;
    });
  }
  static void write(Writer& w, const std::vector<M>& items) {
    w.begin_array();
    for (const M& item : items) Codec<M>::write(w, item);
    w.end_array();
  }
};

// Repeats collapse on reading; written in the set's order.
template <class M>
struct Codec<std::set<M>> {
  static bool read(Reader& r, std::set<M>& out) {
    out.clear();
    return detail::read_sequence(r, [&](Reader& rr) {
      M item{};
      if (!Codec<M>::read(rr, item)) return false;
      out.insert(std::move(item));
      return true;
    });
  }
  static void write(Writer& w, const std::set<M>& items) {
    w.begin_array();
    for (const M& item : items) Codec<M>::write(w, item);
    w.end_array();
  }
};

// Reads a JSON object member by member: `read_value(key)` reads the value that follows the key's
// colon and says whether it succeeded; it may take the key.
template <class ReadValue>
bool read_object_members(Reader& r, ReadValue read_value) {
  auto c = r.peek_token();
  if (!c) return r.peek_error(Syntax::EofWhileParsingValue);
  if (*c != '{') return r.peek_invalid_type("a map");
  if (!r.enter()) return false;
  r.eat();
  bool first = true;
  bool more = true;
  bool ok = true;
  std::string key;
  while ((ok = r.next_key(first, more, key)) && more) {
    if (!(ok = r.object_colon() && read_value(key))) break;
    key = std::string();
  }
  r.leave();
  const bool closed = r.end_object();
  if (!ok || !closed) return r.fix_position();
  return true;
}

// Keys in ascending byte order when written; a repeated key keeps the later value.
template <class M>
struct Codec<std::map<std::string, M>> {
  static bool read(Reader& r, std::map<std::string, M>& out) {
    out.clear();
    return read_object_members(r, [&](std::string& key) {
      M item{};
      if (!Codec<M>::read(r, item)) return false;
      out.insert_or_assign(std::move(key), std::move(item));
      return true;
    });
  }
  static void write(Writer& w, const std::map<std::string, M>& items) {
    w.begin_object();
    for (const auto& [key, item] : items) {
      w.key(key);
      Codec<M>::write(w, item);
    }
    w.end_object();
  }
};

// ---------------------------------------------------------------- enums

template <Enum E>
struct Codec<E> {
  static bool read(Reader& r, E& out) {
    auto c = r.peek_token();
    if (!c) return r.peek_error(Syntax::EofWhileParsingValue);
    if (*c == '"') return read_name(r, out);
    if (*c != '{') return r.peek_error(Syntax::ExpectedSomeValue);
    // The externally tagged form {"Name": null} names a value too.
    if (!r.enter()) return false;
    r.eat();
    const bool ok = read_tagged(r, out);
    r.leave();
    if (!ok) return false;
    auto end = r.peek_token();
    if (end == '}') {
      r.eat();
      return true;
    }
    return r.error(end ? Syntax::ExpectedSomeValue : Syntax::EofWhileParsingObject);
  }
  static void write(Writer& w, E value) {
    static constexpr auto names = json_enum(static_cast<const E*>(nullptr)).names;
    w.string(names[static_cast<std::size_t>(value)]);
  }

 private:
  static bool read_name(Reader& r, E& out) {
    static constexpr auto names = json_enum(static_cast<const E*>(nullptr)).names;
    r.eat();
    std::string text;
    if (!r.parse_string(text)) return false;
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == text) {
        out = static_cast<E>(i);
        return true;
      }
    }
    r.custom_error(unknown_variant_message(text, names.data(), names.size()));
    return r.fix_position();
  }
  static bool read_tagged(Reader& r, E& out) {
    auto c = r.peek_token();
    if (!c) return r.peek_error(Syntax::EofWhileParsingValue);
    if (*c != '"') return r.peek_invalid_type("variant identifier");
    if (!read_name(r, out) || !r.object_colon()) return false;
    c = r.peek_token();
    if (!c) return r.peek_error(Syntax::EofWhileParsingValue);
    if (*c != 'n') return r.peek_invalid_type("unit");
    r.eat();
    return r.parse_ident("ull");
  }
};

// ---------------------------------------------------------------- records

template <Record T>
struct Codec<T> {
  static const auto& layout() { return json_record(static_cast<const T*>(nullptr)); }
  static constexpr std::size_t kCount = std::tuple_size_v<std::remove_cvref_t<decltype(layout().fields)>>;

  static bool read(Reader& r, T& out) {
    const auto& s = layout();
    const std::string expected = "struct " + std::string(s.name);
    auto c = r.peek_token();
    if (!c) return r.peek_error(Syntax::EofWhileParsingValue);
    if (*c != '[' && *c != '{') return r.peek_invalid_type(expected);
    if (!r.enter()) return false;
    r.eat();
    const bool ok = *c == '[' ? read_array(r, out, expected) : read_object(r, out);
    r.leave();
    const bool closed = *c == '[' ? r.end_array() : r.end_object();
    if (!ok || !closed) return r.fix_position();
    return true;
  }

  static void write(Writer& w, const T& value) {
    w.begin_object();
    std::apply([&](const auto&... f) { (write_field(w, value, f), ...); }, layout().fields);
    w.end_object();
  }

 private:
  template <class F>
  static bool is_empty(const typename F::Member& m) {
    using M = typename F::Member;
    if constexpr (IsOptional<M>::value) {
      return !m.has_value();
    } else if constexpr (requires { m.empty(); }) {
      return m.empty();
    } else {
      return false;
    }
  }

  template <class F>
  static void write_field(Writer& w, const T& value, const F& f) {
    const auto& m = value.*(f.member);
    if (f.omit_empty && is_empty<F>(m)) return;
    w.key(f.name);
    F::Coder::write(w, m);
  }

  static bool read_array(Reader& r, T& out, const std::string& expected) {
    const std::string with = expected + " with " + std::to_string(kCount) + (kCount == 1 ? " element" : " elements");
    bool first = true;
    bool more = true;
    std::size_t index = 0;
    bool ok = true;
    std::apply(
        [&](const auto&... f) {
          ((ok = ok && [&](const auto& one) {
             if (more && !r.next_element(first, more)) return false;
             if (more) return std::remove_cvref_t<decltype(one)>::Coder::read(r, out.*(one.member));
             if (one.presence != Presence::Default) return r.invalid_length(index, with);
             out.*(one.member) = one.default_value();
             return true;
           }(f) && (++index, true)),
           ...);
        },
        layout().fields);
    return ok;
  }

  static bool read_object(Reader& r, T& out) {
    const auto& s = layout();
    std::array<std::string_view, kCount> names{};
    std::apply([&](const auto&... f) {
      std::size_t i = 0;
      ((names[i++] = f.name), ...);
    }, s.fields);
    std::array<bool, kCount> seen{};
    bool first = true;
    bool more = true;
    std::string key;
    for (;;) {
      if (!r.next_key(first, more, key)) return false;
      if (!more) break;
      std::size_t index = kCount;
      for (std::size_t i = 0; i < kCount; ++i) {
        if (names[i] == key) index = i;
      }
      if (index == kCount) {
        if (s.unknown == Unknown::Reject) return r.custom_error(unknown_field_message(key, names.data(), kCount));
        if (!r.object_colon() || !r.ignore_value()) return false;
        continue;
      }
      if (seen[index]) return r.custom_error("duplicate field `" + key + "`");
      seen[index] = true;
      if (!r.object_colon() || !read_field_at(r, out, index)) return false;
    }
    // Missing keys, in declared order: the first required one fails the read.
    bool ok = true;
    std::size_t i = 0;
    std::apply([&](const auto&... f) {
      ((ok = ok && (seen[i++] || fill_missing(r, out, f))), ...);
    }, s.fields);
    return ok;
  }

  static bool read_field_at(Reader& r, T& out, std::size_t index) {
    bool ok = true;
    std::size_t i = 0;
    std::apply([&](const auto&... f) {
      ((i++ == index ? (ok = std::remove_cvref_t<decltype(f)>::Coder::read(r, out.*(f.member))) : true), ...);
    }, layout().fields);
    return ok;
  }

  template <class F>
  static bool fill_missing(Reader& r, T& out, const F& f) {
    switch (f.presence) {
      case Presence::Required: return r.custom_error("missing field `" + std::string(f.name) + "`");
      case Presence::Optional: out.*(f.member) = typename F::Member{}; return true;
      case Presence::Default: out.*(f.member) = f.default_value(); return true;
    }
    return true;
  }
};

}  // namespace brivel::json
