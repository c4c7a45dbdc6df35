#pragma once
// JSON writers. Compact: no white space at all. Pretty: two spaces per level, one member or element
// per line, `"key": value`, `[]` and `{}` when empty, no line feed at the end. Strings are escaped
// minimally: `"` and `\`, control characters as \b \t \n \f \r or \u00XX (lower-case hex);
// everything else, non-ASCII included, is written as it is ("/" too). Bytes that are not valid
// UTF-8 are written as U+FFFD (one per maximal ill-formed part), so the output is always UTF-8. Doubles use the shortest
// digits that read back exactly ("1.0", "0.1", "1e21"); a non-finite double is written as null.
//
//   json::write_compact(v)         keys of each object in stored (insertion) order
//   json::write_sorted_pretty(v)   keys of every object in ascending byte order
//
// Writer is the streaming form used by the record binder and by hand-written records: it appends to
// a caller's string, starting at any nesting level, and places commas, line breaks and indentation.
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_value.h"

namespace brivel::json {

enum class Style { Compact, Pretty };

std::string write_compact(const Value& value);
std::string write_pretty(const Value& value);
std::string write_sorted_compact(const Value& value);
std::string write_sorted_pretty(const Value& value);

// Appends `s` as a quoted, escaped JSON string.
void append_quoted(std::string& out, std::string_view s);

class Writer {
 public:
  // `level`: the nesting level the first value stands at (its closing bracket is indented by it).
  Writer(std::string& out, Style style, int level = 0) : out_(out), style_(style), level_(level) {}

  void null();
  void boolean(bool b);
  void number(std::uint64_t n);
  void number(std::int64_t n);
  void number(double d);
  template <std::integral I>
    requires(!std::same_as<I, bool>)
  void number(I n) {
    if constexpr (std::is_signed_v<I>) {
      number(static_cast<std::int64_t>(n));
    } else {
      number(static_cast<std::uint64_t>(n));
    }
  }
  void string(std::string_view s);
  void value(const Value& v, bool sorted_keys = false);

  void begin_object();
  void key(std::string_view k);  // then exactly one value
  void end_object();
  void begin_array();
  void end_array();

  // Writes members into an object whose "{" was written elsewhere (a record writer that adds one
  // key at a time): key() then separates from `has_members` earlier members. No closing brace.
  void continue_object(bool has_members) {
    has_value_.push_back(has_members ? 1 : 0);
    ++level_;
  }

  Style style() const { return style_; }

 private:
  void before_value();
  void separator();

  std::string& out_;
  Style style_;
  int level_;
  std::vector<char> has_value_;  // one entry per open container
  bool after_key_ = false;
};

}  // namespace brivel::json
