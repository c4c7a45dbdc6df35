#pragma once
// The strict JSON reader (RFC 8259; strings must be valid UTF-8; at most 127 nested arrays/objects).
//
//   Result<json::Value> v = json::parse(text);   // the whole text must be one value plus white space
//
// Failures read like "EOF while parsing a value at line 1 column 0", "expected `,` or `}` at line 3
// column 5", "trailing characters at line 1 column 3": the message, then " at line L column C" where
// the line is 1-based and the column counts the bytes of that line up to the failing byte (the byte
// itself included when the reader looked at it and refused it). Duplicate object keys in a generic
// value: the later value wins, at the first key's place.
//
// Reader is the cursor underneath, also driven by the record binder (json_record.h). Its functions
// return false on failure and keep the first failure; take_error() turns it into an Error. A Reader
// reads one text on one thread; it borrows the text.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json_value.h"

namespace brivel::json {

Result<Value> parse(std::string_view text);

enum class Syntax {
  EofWhileParsingList,
  EofWhileParsingObject,
  EofWhileParsingString,
  EofWhileParsingValue,
  ExpectedColon,
  ExpectedListCommaOrEnd,
  ExpectedObjectCommaOrEnd,
  ExpectedSomeIdent,
  ExpectedSomeValue,
  InvalidEscape,
  InvalidNumber,
  NumberOutOfRange,
  InvalidUnicodeCodePoint,
  ControlCharacterWhileParsingString,
  KeyMustBeAString,
  LoneLeadingSurrogateInHexEscape,
  TrailingComma,
  TrailingCharacters,
  UnexpectedEndOfHexEscape,
  RecursionLimitExceeded,
};
std::string_view syntax_text(Syntax code);

// A number as read: unsigned when non-negative and integral, signed when negative and integral,
// otherwise (fraction, exponent, "-0", beyond 64 bits) a double.
struct Number {
  enum class Kind { Unsigned, Signed, Double } kind = Kind::Unsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double d = 0;
};

// What a refused value was, as the messages name it: "integer `5`", "floating point `1.5`",
// "string \"abc\"", "boolean `true`", "null", "sequence", "map".
std::string describe(const Number& n);
std::string describe_string(std::string_view s);
std::string describe_bool(bool b);

class Reader {
 public:
  // `positions`: false leaves " at line L column C" out of every message (reading a value that
  // was already parsed, where the text is not the user's).
  explicit Reader(std::string_view text, bool positions = true) : text_(text), positions_(positions) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // --- cursor
  // Skips white space and returns the next byte without taking it; nullopt at the end.
  std::optional<unsigned char> peek_token();
  std::optional<unsigned char> peek() const {
    if (index_ >= text_.size()) return std::nullopt;
    return static_cast<unsigned char>(text_[index_]);
  }
  void eat() { ++index_; }
  std::size_t offset() const { return index_; }

  // --- failures (each returns false so callers can `return r.fail...`)
  bool error(Syntax code);       // at the current position
  bool peek_error(Syntax code);  // at the byte just looked at
  // A failure whose position is set by the next fix_position() on the way out.
  bool custom_error(std::string message);
  bool fix_position();
  // "invalid type: <what comes next>, expected <expected>", reading past the refused value.
  bool peek_invalid_type(std::string_view expected);
  bool invalid_type(std::string_view unexpected, std::string_view expected);
  bool invalid_value(std::string_view unexpected, std::string_view expected);
  bool invalid_length(std::size_t length, std::string_view expected);
  bool failed() const { return failed_; }
  Error take_error() const;

  // --- tokens
  // After the opening quote: the string's content, unescaped and checked as UTF-8.
  bool parse_string(std::string& out);
  // At '-' or a digit (not yet taken).
  bool parse_number(Number& out);
  // After the first letter: the rest of "null", "true" or "false".
  bool parse_ident(std::string_view rest);
  // Skips one value of any kind, checking its syntax (nesting unlimited: no recursion).
  bool ignore_value();
  // Reads one value of any kind.
  bool read_value(Value& out);

  // --- containers. Begin after '[' or '{' was taken; enter()/leave() guard the nesting depth.
  bool enter();  // call before taking '[' or '{'
  void leave() { ++remaining_depth_; }
  // Next array element: `more` false at ']' (not taken). `first` tracks the comma.
  bool next_element(bool& first, bool& more);
  bool end_array();
  // Next object key (the key parsed into `key`): `more` false at '}' (not taken).
  bool next_key(bool& first, bool& more, std::string& key);
  bool object_colon();
  bool end_object();
  // At the end of the document: nothing but white space may follow.
  bool end();

 private:
  struct Position {
    std::size_t line;
    std::size_t column;
  };
  Position position_of(std::size_t index) const;
  bool fail_at(std::string message, std::size_t index);
  bool parse_escape(std::string& out);
  bool parse_unicode_escape(std::string& out);
  bool decode_hex_escape(std::uint16_t& out);
  bool ignore_string();
  bool ignore_number();
  bool parse_integer(bool positive, Number& out);
  bool finish_number(bool positive, std::uint64_t significand, std::size_t start, Number& out);
  bool parse_fraction_and_exponent(bool positive, std::size_t start, Number& out);
  bool read_array(Value& out);
  bool read_object(Value& out);

  std::string_view text_;
  std::size_t index_ = 0;
  bool positions_;
  int remaining_depth_ = 128;
  bool failed_ = false;
  bool error_positioned_ = false;
  std::string error_message_;
  std::size_t error_line_ = 0;
  std::size_t error_column_ = 0;
};

}  // namespace brivel::json
