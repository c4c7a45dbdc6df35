/*
 * Implements the parts of the record binder that need no template: the wording of the unknown-name
 * messages and the readers for booleans, strings and doubles. Each reader peeks at the first byte
 * of the next token before consuming anything, so a wrong type can be reported with what was
 * expected instead. A reader that returns false leaves its error in the Reader, where
 * read_record() picks it up.
 */
#include "core/json_record.h"

namespace brivel::json {

// A count of 0 would give a bare "one of ", so both message builders below handle empty lists
// themselves.
std::string one_of(const std::string_view* names, std::size_t count) {
  std::string out;
  if (count == 1) return "`" + std::string(names[0]) + "`";
  if (count == 2) return "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  out = "one of ";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += ", ";
    out += "`" + std::string(names[i]) + "`";
  }
  return out;
}

std::string unknown_field_message(std::string_view key, const std::string_view* names, std::size_t count) {
  std::string out = "unknown field `" + std::string(key) + "`, ";
  return out + (count == 0 ? "there are no fields" : "expected " + one_of(names, count));
}

std::string unknown_variant_message(std::string_view text, const std::string_view* names, std::size_t count) {
  std::string out = "unknown variant `" + std::string(text) + "`, ";
  return out + (count == 0 ? "there are no variants" : "expected " + one_of(names, count));
}

namespace detail {
// Checks only that a number starts here; the range check is left to the caller, which knows the
// target type.
bool read_number(Reader& r, Number& n, std::string_view expected) {
  auto c = r.peek_token();
  if (!c) return r.peek_error(Syntax::EofWhileParsingValue);
  if (*c == '-' || (*c >= '0' && *c <= '9')) return r.parse_number(n);
  return r.peek_invalid_type(expected);
}
}  // namespace detail

bool Codec<bool>::read(Reader& r, bool& out) {
  auto c = r.peek_token();
  if (!c) return r.peek_error(Syntax::EofWhileParsingValue);
  if (*c == 't' || *c == 'f') {
    r.eat();
    // Set before the rest of the word is checked, so after a failure such as "tru" out is already
    // true and must not be used.
    out = *c == 't';
    return r.parse_ident(out ? "rue" : "alse");
  }
  return r.peek_invalid_type("a boolean");
}

bool Codec<std::string>::read(Reader& r, std::string& out) {
  auto c = r.peek_token();
  if (!c) return r.peek_error(Syntax::EofWhileParsingValue);
  if (*c != '"') return r.peek_invalid_type("a string");
  r.eat();
  return r.parse_string(out);
}

bool Codec<double>::read(Reader& r, double& out) {
  Number n;
  if (!detail::read_number(r, n, "f64")) return false;
  switch (n.kind) {
    // Integers above 2^53 may be rounded here.
    case Number::Kind::Unsigned: out = static_cast<double>(n.u); break;
    case Number::Kind::Signed: out = static_cast<double>(n.i); break;
    case Number::Kind::Double: out = n.d; break;
  }
  return true;
}

}  // namespace brivel::json
