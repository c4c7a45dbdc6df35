/*
 * Turns values into JSON text by appending to a string the caller owns. Values pass through
 * before_value and keys through separator, which place commas, line breaks and indentation from a
 * stack holding one flag per open container. key() leaves a mark so that the value after it adds
 * no separator of its own. Each end call pops what the matching begin call pushed, so they must be
 * paired. The write functions at the end run Writer::value over a whole tree.
 */
#include "core/json_writer.h"

#include <algorithm>
#include <charconv>

#include "core/json_number.h"
#include "core/text.h"

namespace brivel::json {

// Copies unescaped runs in one go: start is the first byte not yet written. For a"b the loop
// appends a, then the escaped quote, and the append after the loop adds b.
void append_quoted(std::string& out, std::string_view raw) {
  static constexpr char kHex[] = "0123456789abcdef";
  // A text from outside (a tool's output, a file name) may hold any bytes; what is written is
  // always valid UTF-8, with U+FFFD for what is not, so every reader of it can read it back.
  std::string decoded;
  // s may come to point into decoded, which is therefore declared outside the if and lives as long
  // as s.
  std::string_view s = raw;
  if (!text::is_valid_utf8(raw)) {
    decoded = text::decode_lossy(raw);
    s = decoded;
  }
  out += '"';
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Where char is signed, bytes from 0x80 up would be negative and be taken for control
    // characters; as unsigned they are copied unchanged.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.substr(start, i - start));
    start = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(s.substr(start));
  out += '"';
}

void Writer::separator() {
  // Needs an open container. key() comes here directly, so begin_object or continue_object must
  // have run first.
  char& has = has_value_.back();
  if (style_ == Style::Pretty) {
    out_ += has ? ",\n" : "\n";
    out_.append(static_cast<std::size_t>(level_) * 2, ' ');
  } else if (has) {
    out_ += ',';
  }
  has = true;
}

// A value after a key stays on the key's line, an array element gets a separator, and a value with
// no container open gets nothing in front.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
  } else if (!has_value_.empty()) {
    separator();
  }
}

void Writer::null() {
  before_value();
  out_ += "null";
}

void Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}

void Writer::number(std::uint64_t n) {
  before_value();
  // The longest 64-bit number takes 20 characters, so to_chars cannot run out of room and its
  // error code is not needed.
  char buffer[24];
  auto r = std::to_chars(buffer, buffer + sizeof buffer, n);
  out_.append(buffer, r.ptr);
}

void Writer::number(std::int64_t n) {
  before_value();
  char buffer[24];
  auto r = std::to_chars(buffer, buffer + sizeof buffer, n);
  out_.append(buffer, r.ptr);
}

void Writer::number(double d) {
  before_value();
  out_ += format_double_json(d);
}

void Writer::string(std::string_view s) {
  before_value();
  append_quoted(out_, s);
}

void Writer::begin_object() {
  // Runs before the push, because the comma depends on the enclosing container's flag, not on the
  // new one.
  before_value();
  out_ += '{';
  has_value_.push_back(false);
  ++level_;
}

void Writer::key(std::string_view k) {
  separator();
  append_quoted(out_, k);
  out_ += style_ == Style::Pretty ? ": " : ":";
  after_key_ = true;
}

void Writer::end_object() {
  // Lowered first, so the closing brace lines up with the line that opened the object. An object
  // without members skips the line break and stays {}.
  --level_;
  if (style_ == Style::Pretty && has_value_.back()) {
    out_ += '\n';
    out_.append(static_cast<std::size_t>(level_) * 2, ' ');
  }
  out_ += '}';
  has_value_.pop_back();
}

void Writer::begin_array() {
  before_value();
  out_ += '[';
  has_value_.push_back(false);
  ++level_;
}

void Writer::end_array() {
  --level_;
  if (style_ == Style::Pretty && has_value_.back()) {
    out_ += '\n';
    out_.append(static_cast<std::size_t>(level_) * 2, ' ');
  }
  out_ += ']';
  has_value_.pop_back();
}

void Writer::value(const Value& v, bool sorted_keys) {
  switch (v.kind()) {
    case Value::Kind::Null: null(); return;
    case Value::Kind::Bool: boolean(*v.as_bool()); return;
    case Value::Kind::Signed: number(*v.as_i64()); return;
    case Value::Kind::Unsigned: number(*v.as_u64()); return;
    case Value::Kind::Double: number(*v.as_double()); return;
    case Value::Kind::String: string(*v.as_string()); return;
    case Value::Kind::Array:
      begin_array();
      for (const Value& item : *v.as_array()) value(item, sorted_keys);
      end_array();
      return;
    case Value::Kind::Object: {
      begin_object();
      const Object& object = *v.as_object();
      if (sorted_keys) {
        // Sorting pointers leaves the object as it is and copies no values. Keys are unique, so
        // the order has no ties.
        std::vector<const Member*> members;
        members.reserve(object.size());
        for (const Member& m : object) members.push_back(&m);
        std::sort(members.begin(), members.end(), [](const Member* a, const Member* b) { return a->key < b->key; });
        for (const Member* m : members) {
          key(m->key);
          value(m->value, sorted_keys);
        }
      } else {
        for (const Member& m : object) {
          key(m.key);
          value(m.value, sorted_keys);
        }
      }
      end_object();
      return;
    }
  }
}

namespace {
std::string write(const Value& v, Style style, bool sorted) {
  std::string out;
  Writer(out, style).value(v, sorted);
  return out;
}
}  // namespace

std::string write_compact(const Value& value) { return write(value, Style::Compact, false); }
std::string write_pretty(const Value& value) { return write(value, Style::Pretty, false); }
std::string write_sorted_compact(const Value& value) { return write(value, Style::Compact, true); }
std::string write_sorted_pretty(const Value& value) { return write(value, Style::Pretty, true); }

}  // namespace brivel::json
