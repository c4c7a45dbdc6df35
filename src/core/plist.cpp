/*
 * Converts property lists between libplist's node trees, this namespace's Value, and JSON. parse
 * checks the input, lets libplist build the nodes and copies them out with from_node; write_xml
 * goes the other way through to_node. to_json turns dates into strings and data into arrays of
 * numbers, so from_json does not bring those two kinds back. Parsing, XML writing and from_json
 * refuse nesting beyond kMaxDepth, as their conversions recurse. The codec at the end lets a
 * property list be a field in JSON that is read or written.
 */
#include "core/plist.h"

#include <plist/plist.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string_view>

#include "core/text.h"

namespace brivel::plist {

namespace {

constexpr int kMaxDepth = 128;
constexpr std::int64_t kUnixTo2001 = 978307200;  // seconds from 1970-01-01 to 2001-01-01

// plist_t is a void pointer, so unique_ptr needs this deleter. Freeing a node frees its children
// too: wrap only the root, or a child would be freed twice.
struct NodeFree {
  void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using Node = std::unique_ptr<void, NodeFree>;

Error read_error() { return Error::message("Не удалось прочитать список свойств"); }
Error write_error() { return Error::message("Не удалось записать список свойств"); }

// libplist parses without a depth limit but frees and converts recursively: refuse deep nesting
// before handing the text over. Counting opening and closing container tags over-approximates
// (a tag name inside a string is escaped, so it cannot be counted by mistake).
bool nesting_within_limit(std::string_view xml) {
  // For <array><dict/></array> the depth goes to 1, stays there at the self-closing tag, and
  // returns to 0. A 129th container open at once is refused.
  int depth = 0;
  for (std::size_t i = xml.find('<'); i != std::string_view::npos; i = xml.find('<', i + 1)) {
    std::string_view rest = xml.substr(i + 1);
    const bool closing = !rest.empty() && rest[0] == '/';
    if (closing) rest.remove_prefix(1);
    // A prefix test, so a tag with attributes or spaces after its name still counts.
    const bool container = rest.starts_with("array") || rest.starts_with("dict");
    if (!container) continue;
    const std::size_t end = rest.find('>');
    if (end != std::string_view::npos && end > 0 && rest[end - 1] == '/') continue;  // <array/>
    depth += closing ? -1 : 1;
    if (depth > kMaxDepth) return false;
  }
  return true;
}

// Copies a node and everything below it into out, which is assigned only on success. One unusable
// node fails the whole conversion, since each level passes false on. The root is at depth 0, so a
// scalar inside 128 containers is at depth 128 and still passes.
bool from_node(plist_t node, Value& out, int depth) {
  if (depth > kMaxDepth) return false;
  switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
      std::uint8_t b = 0;
      plist_get_bool_val(node, &b);
      out = Value(b != 0);
      return true;
    }
    case PLIST_UINT: {
      std::uint64_t u = 0;
      plist_get_uint_val(node, &u);
      // For example, -1 arrives as 18446744073709551615 and the cast turns it back into -1.
      out = Value(static_cast<std::int64_t>(u));  // negative integers arrive two's-complement
      return true;
    }
    case PLIST_REAL: {
      double d = 0;
      plist_get_real_val(node, &d);
      out = Value(d);
      return true;
    }
    case PLIST_STRING: {
      // Read by length: libplist's copying accessor aborts the process on a string holding a NUL,
      // which a malformed document can produce. Such a string, like one that is not UTF-8, is
      // not a value any reader of ours expects.
      std::uint64_t length = 0;
      // The pointer refers to the node's own text and must not be freed; the Value gets its own
      // copy below.
      const char* s = plist_get_string_ptr(node, &length);
      const std::string_view text = s ? std::string_view(s, length) : std::string_view();
      // The local variable text does not hide the namespace here, because a name before :: is
      // looked up only among namespaces and types.
      if (text.find('\0') != std::string_view::npos || !text::is_valid_utf8(text)) return false;
      out = Value(std::string(text));
      return true;
    }
    case PLIST_DATE: {
      std::int32_t sec = 0;
      std::int32_t usec = 0;
      plist_get_date_val(node, &sec, &usec);
      out = Value(Date{sec, usec});
      return true;
    }
    case PLIST_DATA: {
      char* bytes = nullptr;
      std::uint64_t length = 0;
      // libplist allocates this buffer for the caller. Data copies the bytes first, then the
      // buffer is freed.
      plist_get_data_val(node, &bytes, &length);
      Data data(reinterpret_cast<std::uint8_t*>(bytes), reinterpret_cast<std::uint8_t*>(bytes) + length);
      std::free(bytes);
      out = Value(std::move(data));
      return true;
    }
    case PLIST_ARRAY: {
      Array items;
      const std::uint32_t n = plist_array_get_size(node);
      items.reserve(n);
      for (std::uint32_t i = 0; i < n; ++i) {
        Value item;
        // The item still belongs to the array, so it is not wrapped in a Node; freeing the root
        // releases it.
        if (!from_node(plist_array_get_item(node, i), item, depth + 1)) return false;
        items.push_back(std::move(item));
      }
      out = Value(std::move(items));
      return true;
    }
    case PLIST_DICT: {
      Value dict = Value(Dictionary{});
      plist_dict_iter it = nullptr;
      // The iterator is allocated by libplist and has to be freed on both ways out: at the end of
      // the dictionary and when an entry fails.
      plist_dict_new_iter(node, &it);
      for (;;) {
        char* key = nullptr;
        plist_t item = nullptr;
        plist_dict_next_item(node, it, &key, &item);
        // A null item marks the end of the dictionary.
        if (!item) {
          std::free(key);
          break;
        }
        std::string name(key ? key : "");
        // Freed before the recursive call, so that a failure there leaves only the iterator to
        // release.
        std::free(key);
        Value value;
        if (!from_node(item, value, depth + 1)) {
          std::free(it);
          return false;
        }
        // set replaces an existing key, so if a key occurs twice the last value wins, at the place
        // of the first.
        dict.set(std::move(name), std::move(value));
      }
      std::free(it);
      out = std::move(dict);
      return true;
    }
    default:
      return false;  // keys outside dictionaries, UIDs: not in the XML form we read
  }
}

// Builds a new tree that the caller must free. Appending or setting an item hands it to its
// container, so the root alone needs an owner. There is no depth check here; write_xml makes it
// beforehand.
plist_t to_node(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Bool: return plist_new_bool(*v.as_bool() ? 1 : 0);
    case Value::Kind::Integer: return plist_new_uint(static_cast<std::uint64_t>(*v.as_integer()));
    case Value::Kind::Real: return plist_new_real(*v.as_real());
    case Value::Kind::String: return plist_new_string(v.as_string()->c_str());
    case Value::Kind::Date: {
      const Date* d = v.as_date();
      return plist_new_date(static_cast<std::int32_t>(d->seconds), d->microseconds);
    }
    case Value::Kind::Data: {
      const Data* d = v.as_data();
      return plist_new_data(reinterpret_cast<const char*>(d->data()), d->size());
    }
    case Value::Kind::Array: {
      plist_t array = plist_new_array();
      for (const Value& item : *v.as_array()) plist_array_append_item(array, to_node(item));
      return array;
    }
    case Value::Kind::Dictionary: {
      plist_t dict = plist_new_dict();
      for (const auto& [key, item] : *v.as_dictionary()) plist_dict_set_item(dict, key.c_str(), to_node(item));
      return dict;
    }
  }
  return plist_new_dict();
}

// Counts containers, not values: a string is 0, an empty array 1, and an array holding a
// dictionary of strings 2.
int depth_of(const Value& v) {
  int deepest = 0;
  if (const Array* a = v.as_array()) {
    for (const Value& item : *a) deepest = std::max(deepest, depth_of(item));
    return deepest + 1;
  }
  if (const Dictionary* d = v.as_dictionary()) {
    for (const auto& entry : *d) deepest = std::max(deepest, depth_of(entry.second));
    return deepest + 1;
  }
  return 0;
}

// Date counts seconds from 2001 and time_t from 1970, hence the offset: 0 gives
// 2001-01-01T00:00:00Z. Microseconds are not part of the text.
std::string format_date(const Date& d) {
  const std::time_t t = static_cast<std::time_t>(d.seconds + kUnixTo2001);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buffer;
}

bool from_json_at(const json::Value& j, Value& out, int depth) {
  if (depth > kMaxDepth) return false;
  switch (j.kind()) {
    // There is no property-list value for null, so a single null at any depth fails the whole
    // conversion.
    case json::Kind::Null: return false;
    case json::Kind::Bool: out = Value(*j.as_bool()); return true;
    case json::Kind::Signed: out = Value(*j.as_i64()); return true;
    case json::Kind::Unsigned:
      // Integers here are signed 64-bit. Up to 9223372036854775807 the number stays an integer;
      // above that it becomes a real, so 18446744073709551615 is rounded to 2^64.
      if (auto i = j.as_i64()) {
        out = Value(*i);
      } else {
        out = Value(*j.as_double());
      }
      return true;
    case json::Kind::Double: out = Value(*j.as_double()); return true;
    case json::Kind::String: out = Value(*j.as_string()); return true;
    case json::Kind::Array: {
      Array items;
      for (const json::Value& item : *j.as_array()) {
        Value v;
        if (!from_json_at(item, v, depth + 1)) return false;
        items.push_back(std::move(v));
      }
      out = Value(std::move(items));
      return true;
    }
    case json::Kind::Object: {
      Dictionary entries;
      for (const json::Member& m : *j.as_object()) {
        Value v;
        if (!from_json_at(m.value, v, depth + 1)) return false;
        // Appending without looking for the key is enough, because a JSON object never holds one
        // twice.
        entries.emplace_back(m.key, std::move(v));
      }
      out = Value(std::move(entries));
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<std::int64_t> Value::as_integer() const {
  if (const auto* i = std::get_if<std::int64_t>(&data_)) return *i;
  return std::nullopt;
}
// Strict, unlike as_double of json::Value: an integer gives nullopt and is not converted.
std::optional<double> Value::as_real() const {
  if (const auto* d = std::get_if<double>(&data_)) return *d;
  return std::nullopt;
}
std::optional<bool> Value::as_bool() const {
  if (const auto* b = std::get_if<bool>(&data_)) return *b;
  return std::nullopt;
}

const Value* Value::find(std::string_view key) const {
  const Dictionary* d = as_dictionary();
  if (!d) return nullptr;
  for (const auto& entry : *d) {
    if (entry.first == key) return &entry.second;
  }
  return nullptr;
}

// A new key goes to the end and a known one keeps its place. On a value that is not a dictionary
// nothing is stored and the result is false.
bool Value::set(std::string key, Value value) {
  Dictionary* d = as_dictionary();
  if (!d) return false;
  for (auto& entry : *d) {
    if (entry.first == key) {
      entry.second = std::move(value);
      return true;
    }
  }
  d->emplace_back(std::move(key), std::move(value));
  return true;
}

Result<Value> parse(std::string_view bytes) {
  // libplist takes 32-bit lengths. Without this limit the casts below would wrap, and 4294967296
  // bytes would be passed as 0.
  if (bytes.empty() || bytes.size() > UINT32_MAX) return fail(read_error());
  // Zero bytes are normal in the binary form and it has no tags, so the two text checks do not
  // apply; its depth is checked in from_node.
  const bool binary = plist_is_binary(bytes.data(), static_cast<std::uint32_t>(bytes.size())) != 0;
  // XML allows no NUL character anywhere; libplist would cut a key short at one.
  if (!binary && (bytes.find('\0') != std::string_view::npos || !nesting_within_limit(bytes))) {
    return fail(read_error());
  }
  plist_t raw = nullptr;
  plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &raw);
  // Takes ownership before anything can return, so the tree is freed on failure as well. A root
  // that is still null means nothing was parsed.
  Node node(raw);
  if (!node) return fail(read_error());
  Value out;
  if (!from_node(static_cast<plist_t>(node.get()), out, 0)) return fail(read_error());
  return out;
}

Result<std::string> write_xml(const Value& value) {
  // Has to come before to_node, which recurses as deep as the value goes.
  if (depth_of(value) > kMaxDepth) return fail(write_error());
  Node node(to_node(value));
  char* xml = nullptr;
  std::uint32_t length = 0;
  plist_to_xml(static_cast<plist_t>(node.get()), &xml, &length);
  if (!xml) return fail(write_error());
  // Copied by length, after which libplist's buffer goes back through its own release function.
  std::string out(xml, length);
  plist_to_xml_free(xml);
  return out;
}

json::Value to_json(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Bool: return json::Value(*value.as_bool());
    case Value::Kind::Integer: return json::Value(*value.as_integer());
    case Value::Kind::Real: return json::Value(*value.as_real());
    case Value::Kind::String: return json::Value(*value.as_string());
    case Value::Kind::Date: return json::Value(format_date(*value.as_date()));
    case Value::Kind::Data: {
      json::Array bytes;
      // Each byte becomes a number, so the bytes 00 FF are written as [0,255]. Read back, that is
      // an array of integers, not data.
      for (std::uint8_t b : *value.as_data()) bytes.emplace_back(b);
      return json::Value(std::move(bytes));
    }
    case Value::Kind::Array: {
      json::Array items;
      for (const Value& item : *value.as_array()) items.push_back(to_json(item));
      return json::Value(std::move(items));
    }
    case Value::Kind::Dictionary: {
      json::Object object;
      for (const auto& [key, item] : *value.as_dictionary()) object.insert(key, to_json(item));
      return json::Value(std::move(object));
    }
  }
  return json::Value();
}

Result<Value> from_json(const json::Value& value) {
  Value out;
  if (!from_json_at(value, out, 0)) return fail("invalid type: null, expected a property-list value");
  return out;
}

}  // namespace brivel::plist

namespace brivel::json {

// Reads a complete JSON value first and converts it afterwards. out is assigned only when both
// steps succeed, so a failure leaves it as it was.
bool Codec<plist::Value>::read(Reader& r, plist::Value& out) {
  Value v;
  if (!r.read_value(v)) return false;
  Result<plist::Value> p = plist::from_json(v);
  if (!p) {
    r.custom_error(p.error().display());
    return r.fix_position();
  }
  out = std::move(*p);
  return true;
}

// Goes through a temporary JSON tree, which the writer places at its current nesting level with
// keys in stored order.
void Codec<plist::Value>::write(Writer& w, const plist::Value& v) { w.value(to_json(v)); }

}  // namespace brivel::json
