/*
 * Parses JSON by recursive descent over one shared cursor, index_, and either builds a Value or
 * skips one. Functions answer true or false, and the first failure is stored in the reader and
 * later ones are ignored, so a caller can simply return false until take_error makes an Error of
 * it. Containers are walked with next_element or next_key and then closed with end_array or
 * end_object. Syntax errors fix their position when raised; custom errors get theirs from
 * fix_position.
 */
#include "core/json_reader.h"

#include <unicode/uchar.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/json_number.h"
#include "core/text.h"

namespace brivel::json {

namespace {

// Just the four bytes JSON counts as white space; a form feed, for example, is an unexpected
// character.
bool is_space(unsigned char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The caller must not pass a surrogate. U+20AC takes the three-byte branch and becomes E2 82 AC.
void append_utf8(std::uint32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Decodes one code point of valid UTF-8 at `i`, advancing `i`.
std::uint32_t next_code_point(std::string_view s, std::size_t& i) {
  // The step through uint8_t keeps a byte above 0x7F from being sign-extended where char is
  // signed.
  const auto b = [&](std::size_t at) { return static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[at])); };
  std::uint32_t c = b(i);
  if (c < 0x80) {
    i += 1;
    return c;
  }
  // The lead byte alone decides the length: below 0xE0 two bytes, below 0xF0 three, otherwise
  // four. There is no bounds check, so this relies on the text being valid UTF-8.
  if (c < 0xE0) {
    c = ((c & 0x1F) << 6) | (b(i + 1) & 0x3F);
    i += 2;
  } else if (c < 0xF0) {
    c = ((c & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
    i += 3;
  } else {
    c = ((c & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F);
    i += 4;
  }
  return c;
}

// Whether a character is shown as itself in a quoted text: not a control, format, surrogate,
// private-use, unassigned or separator character (the plain space excepted), not a combining mark.
bool shows_as_itself(std::uint32_t cp) {
  if (cp == ' ') return true;
  // A combining mark would attach itself to the character or quote before it, so it is refused
  // before the category is looked at.
  if (u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_GRAPHEME_EXTEND)) return false;
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return false;
    default:
      return true;
  }
}

}  // namespace

std::string_view syntax_text(Syntax code) {
  // The switch has no default, so a compiler can warn when a new code lacks its text.
  switch (code) {
    case Syntax::EofWhileParsingList: return "EOF while parsing a list";
    case Syntax::EofWhileParsingObject: return "EOF while parsing an object";
    case Syntax::EofWhileParsingString: return "EOF while parsing a string";
    case Syntax::EofWhileParsingValue: return "EOF while parsing a value";
    case Syntax::ExpectedColon: return "expected `:`";
    case Syntax::ExpectedListCommaOrEnd: return "expected `,` or `]`";
    case Syntax::ExpectedObjectCommaOrEnd: return "expected `,` or `}`";
    case Syntax::ExpectedSomeIdent: return "expected ident";
    case Syntax::ExpectedSomeValue: return "expected value";
    case Syntax::InvalidEscape: return "invalid escape";
    case Syntax::InvalidNumber: return "invalid number";
    case Syntax::NumberOutOfRange: return "number out of range";
    case Syntax::InvalidUnicodeCodePoint: return "invalid unicode code point";
    case Syntax::ControlCharacterWhileParsingString:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case Syntax::KeyMustBeAString: return "key must be a string";
    case Syntax::LoneLeadingSurrogateInHexEscape: return "lone leading surrogate in hex escape";
    case Syntax::TrailingComma: return "trailing comma";
    case Syntax::TrailingCharacters: return "trailing characters";
    case Syntax::UnexpectedEndOfHexEscape: return "unexpected end of hex escape";
    case Syntax::RecursionLimitExceeded: return "recursion limit exceeded";
  }
  return "invalid JSON";
}

std::string describe(const Number& n) {
  switch (n.kind) {
    case Number::Kind::Unsigned: return "integer `" + std::to_string(n.u) + "`";
    case Number::Kind::Signed: return "integer `" + std::to_string(n.i) + "`";
    case Number::Kind::Double: return "floating point `" + format_double_display(n.d) + "`";
  }
  return {};
}

std::string describe_bool(bool b) { return b ? "boolean `true`" : "boolean `false`"; }

std::string describe_string(std::string_view s) {
  std::string out = "string \"";
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t start = i;
    const std::uint32_t cp = next_code_point(s, i);
    switch (cp) {
      // continue goes on with the while loop, so an escaped character skips the general handling
      // below.
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    if (cp >= 0x20 && cp < 0x7F) {
      out += static_cast<char>(cp);
    } else if (shows_as_itself(cp)) {
      // The original bytes from start to i are copied, so the character need not be encoded again.
      out.append(s.substr(start, i - start));
    } else {
      char hex[16];
      auto r = std::to_chars(hex, hex + sizeof hex, cp, 16);
      out += "\\u{";
      out.append(hex, r.ptr);
      out += "}";
    }
  }
  out += "\"";
  return out;
}

Result<Value> parse(std::string_view text) {
  Reader reader(text);
  Value value;
  // end() is asked only after a value was read. Text after the value is an error, trailing white
  // space is not.
  if (!reader.read_value(value) || !reader.end()) return std::unexpected(reader.take_error());
  return value;
}

// ---------------------------------------------------------------- cursor and failures

std::optional<unsigned char> Reader::peek_token() {
  while (index_ < text_.size() && is_space(static_cast<unsigned char>(text_[index_]))) ++index_;
  return peek();
}

Reader::Position Reader::position_of(std::size_t index) const {
  Position p{1, 0};
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < index && i < text_.size(); ++i) {
    if (text_[i] == '\n') {
      ++p.line;
      line_start = i + 1;
    }
  }
  p.column = index - line_start;
  return p;
}

bool Reader::fail_at(std::string message, std::size_t index) {
  // The first failure is the cause; errors raised while the callers unwind must not replace it.
  // The result is false in either case, so callers can return it directly.
  if (failed_) return false;
  failed_ = true;
  error_message_ = std::move(message);
  Position p = position_of(index);
  error_line_ = p.line;
  error_column_ = p.column;
  error_positioned_ = true;
  return false;
}

bool Reader::error(Syntax code) { return fail_at(std::string(syntax_text(code)), index_); }

bool Reader::peek_error(Syntax code) {
  // Points one past the cursor, because the offending byte has been looked at but not consumed. At
  // the end of the text there is no such byte, so the index is capped.
  return fail_at(std::string(syntax_text(code)), std::min(index_ + 1, text_.size()));
}

bool Reader::custom_error(std::string message) {
  if (failed_) return false;
  failed_ = true;
  error_message_ = std::move(message);
  // The message carries no place yet; fix_position adds the cursor's position when it is called.
  error_positioned_ = false;
  return false;
}

bool Reader::fix_position() {
  // A position that is already set stays, so an outer call cannot move an error raised deeper in
  // the text.
  if (failed_ && !error_positioned_) {
    Position p = position_of(index_);
    error_line_ = p.line;
    error_column_ = p.column;
    error_positioned_ = true;
  }
  return false;
}

bool Reader::invalid_type(std::string_view unexpected, std::string_view expected) {
  return custom_error("invalid type: " + std::string(unexpected) + ", expected " + std::string(expected));
}

bool Reader::invalid_value(std::string_view unexpected, std::string_view expected) {
  return custom_error("invalid value: " + std::string(unexpected) + ", expected " + std::string(expected));
}

bool Reader::invalid_length(std::size_t length, std::string_view expected) {
  return custom_error("invalid length " + std::to_string(length) + ", expected " + std::string(expected));
}

// Reports a value of the wrong type by what it is. A scalar is consumed so that it can be
// described, and if it is malformed its own syntax error is reported instead. For a list or object
// only the opening bracket is looked at. White space is not skipped here, so the cursor must
// already stand on the value.
bool Reader::peek_invalid_type(std::string_view expected) {
  std::string unexpected;
  // At the end of the text c becomes 0, which matches no case and ends as ExpectedSomeValue.
  const unsigned char c = peek().value_or(0);
  switch (c) {
    case 'n':
      eat();
      if (!parse_ident("ull")) return false;
      unexpected = "null";
      break;
    case 't':
      eat();
      if (!parse_ident("rue")) return false;
      unexpected = describe_bool(true);
      break;
    case 'f':
      eat();
      if (!parse_ident("alse")) return false;
      unexpected = describe_bool(false);
      break;
    case '"': {
      eat();
      std::string s;
      if (!parse_string(s)) return false;
      unexpected = describe_string(s);
      break;
    }
    case '[': unexpected = "sequence"; break;
    case '{': unexpected = "map"; break;
    default:
      if (c == '-' || is_digit(c)) {
        Number n;
        if (!parse_number(n)) return false;
        unexpected = describe(n);
        break;
      }
      return peek_error(Syntax::ExpectedSomeValue);
  }
  invalid_type(unexpected, expected);
  // The position is taken now, with the cursor just behind a scalar or still on an opening
  // bracket.
  return fix_position();
}

Error Reader::take_error() const {
  std::string message = error_message_;
  // With positions_ off the message goes out without its line and column.
  if (positions_ && error_positioned_) {
    message += " at line " + std::to_string(error_line_) + " column " + std::to_string(error_column_);
  }
  return Error::message(std::move(message));
}

// ---------------------------------------------------------------- literals and strings

bool Reader::parse_ident(std::string_view rest) {
  // The caller has already consumed the first letter, so for null this compares "ull". A wrong
  // byte is consumed before the error, which places the column after it. What follows the word is
  // left to the next read.
  for (char expected : rest) {
    if (index_ >= text_.size()) return error(Syntax::EofWhileParsingValue);
    const char got = text_[index_++];
    if (got != expected) return error(Syntax::ExpectedSomeIdent);
  }
  return true;
}

// Expects the cursor just after the opening quote and leaves it just after the closing one. Plain
// stretches are copied in one piece from start, and only escapes are decoded singly.
bool Reader::parse_string(std::string& out) {
  out.clear();
  std::size_t start = index_;
  for (;;) {
    while (index_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[index_]);
      // Bytes from 0x80 up pass here unchecked; the finished string is validated as a whole.
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++index_;
    }
    if (index_ == text_.size()) return error(Syntax::EofWhileParsingString);
    const char c = text_[index_];
    if (c == '"') {
      out.append(text_.substr(start, index_ - start));
      ++index_;
      // Escapes add only valid UTF-8, so a failure here comes from the raw bytes of the text.
      if (!text::is_valid_utf8(out)) return error(Syntax::InvalidUnicodeCodePoint);
      return true;
    }
    if (c == '\\') {
      // The stretch before the backslash must be stored before parse_escape appends to out, or the
      // order of characters would change.
      out.append(text_.substr(start, index_ - start));
      ++index_;
      if (!parse_escape(out)) return false;
      start = index_;
      continue;
    }
    // Stepping over the control character makes the reported column include it.
    ++index_;
    return error(Syntax::ControlCharacterWhileParsingString);
  }
}

bool Reader::parse_escape(std::string& out) {
  if (index_ >= text_.size()) return error(Syntax::EofWhileParsingString);
  // The cursor stands after the backslash, and the escape letter is consumed before it is judged,
  // so an error points behind it.
  const char c = text_[index_++];
  switch (c) {
    case '"': out += '"'; return true;
    case '\\': out += '\\'; return true;
    case '/': out += '/'; return true;
    case 'b': out += '\b'; return true;
    case 'f': out += '\f'; return true;
    case 'n': out += '\n'; return true;
    case 'r': out += '\r'; return true;
    case 't': out += '\t'; return true;
    case 'u': return parse_unicode_escape(out);
    default: return error(Syntax::InvalidEscape);
  }
}

bool Reader::decode_hex_escape(std::uint16_t& out) {
  if (text_.size() - index_ < 4) {
    // With fewer than four bytes left the cursor moves to the end, so the error is reported there.
    index_ = text_.size();
    return error(Syntax::EofWhileParsingString);
  }
  int value = 0;
  bool ok = true;
  for (int k = 0; k < 4; ++k) {
    const int h = hex_value(static_cast<unsigned char>(text_[index_ + static_cast<std::size_t>(k)]));
    if (h < 0) ok = false;
    // A bad digit gives -1, whose low bits add 15 here; that does no harm because ok then discards
    // the value. The loop still finishes, so that the error is placed after all four characters.
    value = (value << 4) | (h & 0xF);
  }
  index_ += 4;
  if (!ok) return error(Syntax::InvalidEscape);
  out = static_cast<std::uint16_t>(value);
  return true;
}

bool Reader::parse_unicode_escape(std::string& out) {
  std::uint16_t first = 0;
  if (!decode_hex_escape(first)) return false;
  // A trailing surrogate cannot come first.
  if (first >= 0xDC00 && first <= 0xDFFF) return error(Syntax::LoneLeadingSurrogateInHexEscape);
  // Outside the leading surrogate range the unit is a whole code point by itself.
  if (first < 0xD800 || first > 0xDBFF) {
    append_utf8(first, out);
    return true;
  }
  // A leading surrogate must be followed at once by "\u" and a trailing one.
  for (char expected : {'\\', 'u'}) {
    if (index_ >= text_.size()) return error(Syntax::EofWhileParsingString);
    const bool match = text_[index_] == expected;
    ++index_;
    if (!match) return error(Syntax::UnexpectedEndOfHexEscape);
  }
  std::uint16_t second = 0;
  if (!decode_hex_escape(second)) return false;
  if (second < 0xDC00 || second > 0xDFFF) return error(Syntax::LoneLeadingSurrogateInHexEscape);
  // Each surrogate carries ten bits. For D83D and DE00 that is 0x3D << 10 = 0xF400, with 0x200
  // added 0xF600, and plus 0x10000 it is U+1F600.
  append_utf8((((static_cast<std::uint32_t>(first) - 0xD800) << 10) | (second - 0xDC00u)) + 0x10000, out);
  return true;
}

// Finds the end of a string without storing it. Escapes are checked for their form only:
// surrogates need not pair, and raw bytes are not checked as UTF-8.
bool Reader::ignore_string() {
  for (;;) {
    while (index_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[index_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++index_;
    }
    if (index_ == text_.size()) return error(Syntax::EofWhileParsingString);
    const char c = text_[index_];
    if (c == '"') {
      ++index_;
      return true;
    }
    if (c != '\\') return error(Syntax::ControlCharacterWhileParsingString);
    ++index_;
    if (index_ >= text_.size()) return error(Syntax::EofWhileParsingString);
    switch (text_[index_++]) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
      case 'u': {
        std::uint16_t ignored = 0;
        // The four hex digits must be well formed, but their value is dropped.
        if (!decode_hex_escape(ignored)) return false;
        break;
      }
      default: return error(Syntax::InvalidEscape);
    }
  }
}

// ---------------------------------------------------------------- numbers

bool Reader::parse_number(Number& out) {
  bool positive = true;
  if (peek() == '-') {
    eat();
    positive = false;
  }
  return parse_integer(positive, out);
}

bool Reader::parse_integer(bool positive, Number& out) {
  // The minus sign is already consumed, so start steps back to include it; the later conversion
  // reads the sign from the text.
  const std::size_t start = positive ? index_ : index_ - 1;
  if (index_ >= text_.size()) return error(Syntax::EofWhileParsingValue);
  const auto first = static_cast<unsigned char>(text_[index_++]);
  if (first == '0') {
    // A zero may not be followed by another digit, so "01" is refused while "0" and "0.5" go on.
    if (auto c = peek(); c && is_digit(*c)) return peek_error(Syntax::InvalidNumber);
    return finish_number(positive, 0, start, out);
  }
  if (!is_digit(first)) return error(Syntax::InvalidNumber);
  std::uint64_t significand = first - '0';
  for (;;) {
    auto c = peek();
    if (!c || !is_digit(*c)) break;
    const std::uint64_t digit = *c - '0';
    // Tests before multiplying whether the next digit still fits. With significand
    // 1844674407370955161 a digit 5 gives exactly the 64-bit maximum and passes, while a digit 6
    // lowers the bound to 1844674407370955160 and does not.
    if (significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      // Beyond 64 bits: the rest is read as a double.
      while (peek() && is_digit(*peek())) eat();
      // This is also the way for a long integer without a fraction or exponent: both parts are
      // optional there, and the digits are converted from start.
      return parse_fraction_and_exponent(positive, start, out);
    }
    eat();
    significand = significand * 10 + digit;
  }
  return finish_number(positive, significand, start, out);
}

bool Reader::finish_number(bool positive, std::uint64_t significand, std::size_t start, Number& out) {
  auto c = peek();
  if (c == '.' || c == 'e' || c == 'E') return parse_fraction_and_exponent(positive, start, out);
  if (positive) {
    out.kind = Number::Kind::Unsigned;
    out.u = significand;
  } else if (significand == 0 || significand > (std::uint64_t{1} << 63)) {
    // A double keeps the sign of "-0", which an integer would lose. A significand of exactly 2^63
    // is not among these, as it is the lowest int64.
    out.kind = Number::Kind::Double;  // "-0" and integers below i64's range
    out.d = -static_cast<double>(significand);
  } else {
    out.kind = Number::Kind::Signed;
    // The subtraction wraps in unsigned arithmetic, so even 2^63 turns into the lowest int64
    // without a signed overflow.
    out.i = static_cast<std::int64_t>(0 - significand);
  }
  return true;
}

// At '.', 'e', 'E' or the end of the integer digits: checks the rest of the number's syntax, then
// converts the whole text from `start` (correctly rounded).
bool Reader::parse_fraction_and_exponent(bool positive, std::size_t start, Number& out) {
  if (peek() == '.') {
    eat();
    bool digit = false;
    while (peek() && is_digit(*peek())) {
      eat();
      digit = true;
    }
    // A point needs at least one digit after it: "1.x" is an invalid number, while "1." at the end
    // of the text counts as cut off.
    if (!digit) return peek_error(peek() ? Syntax::InvalidNumber : Syntax::EofWhileParsingValue);
  }
  if (peek() == 'e' || peek() == 'E') {
    eat();
    bool positive_exponent = true;
    if (peek() == '+' || peek() == '-') {
      positive_exponent = peek() == '+';
      eat();
    }
    if (index_ >= text_.size()) return error(Syntax::EofWhileParsingValue);
    const auto first = static_cast<unsigned char>(text_[index_++]);
    // After the optional sign at least one digit is required, so "1e" and "1e+" fail.
    if (!is_digit(first)) return error(Syntax::InvalidNumber);
    std::int64_t exponent = first - '0';
    while (peek() && is_digit(*peek())) {
      eat();
      exponent = exponent * 10 + (text_[index_ - 1] - '0');
      // Checked after each digit, so exponent stays below 2.2e10 and cannot overflow its 64 bits.
      if (exponent > std::numeric_limits<std::int32_t>::max()) {
        bool zero = true;
        // Only the digits before the exponent decide whether the number is zero: "0e99999999999"
        // is 0.0, "1e99999999999" is refused, and "1e-99999999999" reads as zero.
        for (std::size_t i = start; i < index_ && text_[i] != 'e' && text_[i] != 'E'; ++i) {
          if (text_[i] >= '1' && text_[i] <= '9') zero = false;
        }
        if (!zero && positive_exponent) return error(Syntax::NumberOutOfRange);
        while (peek() && is_digit(*peek())) eat();
        out.kind = Number::Kind::Double;
        out.d = positive ? 0.0 : -0.0;
        return true;
      }
    }
  }
  double d = 0;
  // The conversion covers the minus sign as well, so d is already signed when it succeeds.
  auto result = std::from_chars(text_.data() + start, text_.data() + index_, d);
  // from_chars gives the same code for a value too large and one too small and leaves d unset, so
  // the two are told apart below.
  if (result.ec == std::errc::result_out_of_range) {
    // Too large is refused; too small reads as zero. Decide by the decimal magnitude.
    std::string_view number = text_.substr(start, index_ - start);
    std::size_t e = number.find_first_of("eE");
    std::string_view mantissa = number.substr(0, e);
    long long magnitude = 0;
    std::size_t point = mantissa.find('.');
    std::size_t first_digit = mantissa.find_first_of("123456789");
    // Without a point the mantissa counts as ending in one. A nonzero digit is sure to be found,
    // since a zero mantissa is never out of range.
    if (point == std::string_view::npos) point = mantissa.size();
    // Counts how many places the first nonzero digit stands before the point. For "1e400" that is
    // 1 - 0 = 1, and the exponent makes it 401, so it is refused.
    magnitude = static_cast<long long>(point) - static_cast<long long>(first_digit);
    // Behind the point, the point itself took up one place. For "0.001e-400" this gives 1 - 4 + 1
    // = -2, then -402, and the number reads as zero.
    if (first_digit > point) magnitude += 1;
    if (e != std::string_view::npos) magnitude += std::atoll(std::string(number.substr(e + 1)).c_str());
    // Values out of a double's range lie hundreds of powers of ten away from 1, so the sign of the
    // magnitude is enough.
    if (magnitude > 0) return error(Syntax::NumberOutOfRange);
    d = positive ? 0.0 : -0.0;
  }
  out.kind = Number::Kind::Double;
  out.d = d;
  return true;
}

// Checks only the shape of a number and computes nothing, so "1e999" passes when skipped although
// parse_number refuses it.
bool Reader::ignore_number() {
  if (peek() == '-') eat();
  // The end of the text is read as 0, which is no digit and so becomes InvalidNumber.
  const unsigned char first = index_ < text_.size() ? static_cast<unsigned char>(text_[index_]) : 0;
  if (index_ < text_.size()) ++index_;
  if (first == '0') {
    if (peek() && is_digit(*peek())) return peek_error(Syntax::InvalidNumber);
  } else if (is_digit(first)) {
    while (peek() && is_digit(*peek())) eat();
  } else {
    return error(Syntax::InvalidNumber);
  }
  if (peek() == '.') {
    eat();
    bool digit = false;
    while (peek() && is_digit(*peek())) {
      eat();
      digit = true;
    }
    if (!digit) return peek_error(Syntax::InvalidNumber);
  }
  if (peek() == 'e' || peek() == 'E') {
    eat();
    if (peek() == '+' || peek() == '-') eat();
    const unsigned char c = index_ < text_.size() ? static_cast<unsigned char>(text_[index_]) : 0;
    if (index_ < text_.size()) ++index_;
    if (!is_digit(c)) return error(Syntax::InvalidNumber);
    while (peek() && is_digit(*peek())) eat();
  }
  return true;
}

// ---------------------------------------------------------------- containers

bool Reader::enter() {
  // Counts down the levels still allowed and refuses the one that would reach zero. The count is
  // restored on refusal because callers return then without calling leave().
  if (--remaining_depth_ == 0) {
    ++remaining_depth_;
    return peek_error(Syntax::RecursionLimitExceeded);
  }
  return true;
}

// Moves to the next element of a list. On true, more tells whether the cursor stands on an element
// or on the closing bracket, which is left for end_array. The caller starts with first set to true
// and passes the same variable each time.
bool Reader::next_element(bool& first, bool& more) {
  auto c = peek_token();
  if (c == ']') {
    more = false;
    return true;
  }
  if (c == ',' && !first) {
    eat();
    c = peek_token();
  } else if (c) {
    if (!first) return peek_error(Syntax::ExpectedListCommaOrEnd);
    // A comma right after the opening bracket also gets here and is refused when it is read as a
    // value.
    first = false;
  } else {
    return peek_error(Syntax::EofWhileParsingList);
  }
  // Only reached with a bracket after a comma, since an empty or finished list has returned above.
  if (c == ']') return peek_error(Syntax::TrailingComma);
  if (!c) return peek_error(Syntax::EofWhileParsingValue);
  more = true;
  return true;
}

bool Reader::end_array() {
  auto c = peek_token();
  if (c == ']') {
    eat();
    return true;
  }
  if (c == ',') {
    eat();
    // The comma is consumed to see what follows: a bracket makes it a trailing comma, anything
    // else means that the list has more elements than the caller read.
    return peek_error(peek_token() == ']' ? Syntax::TrailingComma : Syntax::TrailingCharacters);
  }
  return peek_error(c ? Syntax::TrailingCharacters : Syntax::EofWhileParsingList);
}

// Works like next_element for objects, but also reads the key. On success with more set the cursor
// stands behind the key's closing quote, so object_colon must be called before the value is read.
bool Reader::next_key(bool& first, bool& more, std::string& key) {
  auto c = peek_token();
  if (c == '}') {
    more = false;
    return true;
  }
  if (c == ',' && !first) {
    eat();
    c = peek_token();
  } else if (c) {
    // After the first member just a comma or the closing brace may follow.
    if (!first) return peek_error(Syntax::ExpectedObjectCommaOrEnd);
    first = false;
  } else {
    return peek_error(Syntax::EofWhileParsingObject);
  }
  if (c == '"') {
    eat();
    more = true;
    return parse_string(key);
  }
  if (c == '}') return peek_error(Syntax::TrailingComma);
  return peek_error(c ? Syntax::KeyMustBeAString : Syntax::EofWhileParsingValue);
}

bool Reader::object_colon() {
  auto c = peek_token();
  if (c == ':') {
    eat();
    return true;
  }
  return peek_error(c ? Syntax::ExpectedColon : Syntax::EofWhileParsingObject);
}

bool Reader::end_object() {
  auto c = peek_token();
  if (c == '}') {
    eat();
    return true;
  }
  if (c == ',') return peek_error(Syntax::TrailingComma);
  return peek_error(c ? Syntax::TrailingCharacters : Syntax::EofWhileParsingObject);
}

bool Reader::end() {
  // peek_token skips white space first, so only a real character counts as trailing.
  if (peek_token()) return peek_error(Syntax::TrailingCharacters);
  return true;
}

// ---------------------------------------------------------------- whole values

bool Reader::read_value(Value& out) {
  // The first character after white space settles the kind of value, so no branch has to go back.
  auto c = peek_token();
  if (!c) return peek_error(Syntax::EofWhileParsingValue);
  switch (*c) {
    case 'n':
      eat();
      if (!parse_ident("ull")) return false;
      out = Value();
      return true;
    case 't':
      eat();
      if (!parse_ident("rue")) return false;
      out = Value(true);
      return true;
    case 'f':
      eat();
      if (!parse_ident("alse")) return false;
      out = Value(false);
      return true;
    case '"': {
      eat();
      std::string s;
      if (!parse_string(s)) return false;
      out = Value(std::move(s));
      return true;
    }
    case '[': return read_array(out);
    case '{': return read_object(out);
    default: break;
  }
  if (*c == '-' || is_digit(*c)) {
    Number n;
    if (!parse_number(n)) return false;
    // The kind is kept, so an integer is stored as an integer and not widened to a double.
    switch (n.kind) {
      case Number::Kind::Unsigned: out = Value(n.u); break;
      case Number::Kind::Signed: out = Value(n.i); break;
      case Number::Kind::Double: out = Value(n.d); break;
    }
    return true;
  }
  return peek_error(Syntax::ExpectedSomeValue);
}

bool Reader::read_array(Value& out) {
  // Called before the bracket is consumed, so that a depth error points at the bracket.
  if (!enter()) return false;
  eat();
  Array items;
  bool first = true;
  bool more = true;
  // The loop ends alike at the closing bracket, after a failed step and after a failed element;
  // failed_ tells them apart below.
  while (next_element(first, more) && more) {
    Value item;
    if (!read_value(item)) break;
    items.push_back(std::move(item));
  }
  // Pairs with enter() on success and on failure, so the depth stays right for whatever is read
  // next.
  leave();
  if (failed_) return false;
  if (!end_array()) return false;
  // out is assigned only once the closing bracket is read, so a failed list leaves it untouched.
  out = Value(std::move(items));
  return true;
}

bool Reader::read_object(Value& out) {
  if (!enter()) return false;
  eat();
  Object members;
  bool first = true;
  bool more = true;
  std::string key;
  while (next_key(first, more, key) && more) {
    Value item;
    if (!object_colon() || !read_value(item)) break;
    members.insert(std::move(key), std::move(item));
    // The moved-from key gets a known empty value before next_key uses it again.
    key = std::string();
  }
  leave();
  if (failed_) return false;
  if (!end_object()) return false;
  out = Value(std::move(members));
  return true;
}

// As nothing recurses, enter() is not needed and nesting is bounded by memory instead of the depth
// limit. For [1,{}] the list is put on the stack while 1 is skipped, taken back to accept the
// comma, put back while {} opens and closes, and closed last.
bool Reader::ignore_value() {
  // Mirrors read_value without building anything; the stack of open containers lives on the heap.
  std::vector<char> open;
  for (;;) {
    auto c = peek_token();
    if (!c) return peek_error(Syntax::EofWhileParsingValue);
    // Stays 0 for a scalar; otherwise it holds the bracket of the container just opened.
    char frame = 0;
    switch (*c) {
      case 'n': eat(); if (!parse_ident("ull")) return false; break;
      case 't': eat(); if (!parse_ident("rue")) return false; break;
      case 'f': eat(); if (!parse_ident("alse")) return false; break;
      case '"': eat(); if (!ignore_string()) return false; break;
      case '[': case '{': frame = static_cast<char>(*c); eat(); break;
      default:
        if (*c == '-' || is_digit(*c)) {
          if (!ignore_number()) return false;
          break;
        }
        return peek_error(Syntax::ExpectedSomeValue);
    }
    // Turns true once the current container has a finished element, because a comma is allowed
    // only after one.
    bool accept_comma = false;
    if (frame == 0) {
      // A scalar with no container around it is the whole value.
      if (open.empty()) return true;
      frame = open.back();
      open.pop_back();
      accept_comma = true;
    }
    // Close every container that ends here, then step to the next element or member.
    for (;;) {
      auto next = peek_token();
      if (next == ',' && accept_comma) {
        eat();
        break;
      }
      // The closing bracket must match the innermost container, so "[}" does not close anything
      // here.
      if ((next == ']' && frame == '[') || (next == '}' && frame == '{')) {
        eat();
        if (open.empty()) return true;
        frame = open.back();
        open.pop_back();
        // The container just closed is itself a finished element of the one around it.
        accept_comma = true;
        continue;
      }
      if (next) {
        if (accept_comma) {
          return peek_error(frame == '[' ? Syntax::ExpectedListCommaOrEnd : Syntax::ExpectedObjectCommaOrEnd);
        }
        // Nothing has been read in this container yet, so this character begins its first element
        // or key.
        break;
      }
      return peek_error(frame == '[' ? Syntax::EofWhileParsingList : Syntax::EofWhileParsingObject);
    }
    // The key and colon are consumed here, so the outer loop always starts at a value.
    if (frame == '{') {
      auto next = peek_token();
      if (next != '"') return peek_error(next ? Syntax::KeyMustBeAString : Syntax::EofWhileParsingObject);
      eat();
      if (!ignore_string()) return false;
      next = peek_token();
      if (next != ':') return peek_error(next ? Syntax::ExpectedColon : Syntax::EofWhileParsingObject);
      eat();
    }
    // The container goes back on the stack while its next value is skipped.
    open.push_back(frame);
  }
}

}  // namespace brivel::json
