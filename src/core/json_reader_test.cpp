/*
 * Checks the strict JSON reader against fixed texts, comparing exact values, exact error messages
 * and the wording used for refused values. The parse tests mostly go through one helper that turns
 * a success or a failure into a single string, so a table row is just input and expected text. On
 * success that string comes from the compact writer, so a change in the writer's format can fail
 * these tests too. The later tests drive the cursor directly to skip values without building them,
 * and call the describe functions alone.
 */
#include "core/json_reader.h"

#include <gtest/gtest.h>

#include <string>

#include "core/json_writer.h"

namespace brivel::json {
namespace {

// Success gets an "ok: " prefix, so a malformed text that is wrongly accepted shows up in the
// mismatch with the value it produced.
std::string failure(std::string_view text) {
  Result<Value> v = parse(text);
  return v ? "ok: " + write_compact(*v) : v.error().display();
}

TEST(JsonParse, ReadsEveryKindKeepingNumbersApart) {
  Result<Value> v = parse(R"( {"a": [null, true, false, 0, -5, 18446744073709551615, 1.5, -0, 1e2, "x\u00e9\ud83d\ude00"],
                               "b": {}, "c": [], "a2": -9223372036854775808} )");
  // Must stop the test on failure, because the lines below dereference v.
  ASSERT_TRUE(v) << v.error().display();
  const Array& a = *v->find("a")->as_array();
  EXPECT_TRUE(a[0].is_null());
  EXPECT_EQ(a[1], Value(true));
  EXPECT_EQ(a[3].kind(), Value::Kind::Unsigned);
  EXPECT_EQ(a[4].kind(), Value::Kind::Signed);
  EXPECT_EQ(a[4].as_i64(), -5);
  EXPECT_EQ(a[5].as_u64(), 18446744073709551615ULL);
  EXPECT_EQ(a[6].kind(), Value::Kind::Double);
  EXPECT_EQ(a[7].kind(), Value::Kind::Double);  // "-0" is not an integer
  EXPECT_EQ(a[8], Value(100.0));
  EXPECT_EQ(*a[9].as_string(), "x\xC3\xA9\xF0\x9F\x98\x80");
  // The magnitude 9223372036854775808 is one more than INT64_MAX, so it fits a signed integer only
  // together with its minus sign.
  EXPECT_EQ(v->find("a2")->as_i64(), INT64_MIN);
  // Members come out in the order read, not sorted: "a2" stays last. Doubles keep a ".0", so 1e2
  // is written as 100.0.
  EXPECT_EQ(write_compact(*v),
            R"({"a":[null,true,false,0,-5,18446744073709551615,1.5,-0.0,100.0,"xé😀"],"b":{},"c":[],"a2":-9223372036854775808})");
}

TEST(JsonParse, LaterDuplicateKeyReplacesValueInPlace) {
  EXPECT_EQ(failure(R"({"a":1,"b":2,"a":3})"), R"(ok: {"a":3,"b":2})");
}

TEST(JsonParse, NumbersBeyondIntegersBecomeDoubles) {
  // The first two rows are 2^64 and one below INT64_MIN, the nearest integers that no longer fit.
  // Underflow is accepted as zero with its sign kept, and a zero significand stays zero however
  // large the exponent.
  const struct { std::string_view text, written; } cases[] = {
      {"18446744073709551616", "1.8446744073709552e19"},
      {"-9223372036854775809", "-9.223372036854776e18"},
      {"0.1", "0.1"},
      {"1E-7", "1e-7"},
      {"123456789012345678", "123456789012345678"},
      {"1e-400", "0.0"},
      {"-1e-400", "-0.0"},
      {"0e999999999999", "0.0"},
      {"1.7976931348623157e308", "1.7976931348623157e308"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(c.text), "ok: " + std::string(c.written)) << c.text;
}

TEST(JsonParse, MalformedInputFailsWithPosition) {
  const struct { std::string_view text, message; } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   \n  ", "EOF while parsing a value at line 2 column 2"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\\x\"", "invalid escape at line 1 column 4"},
      {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
      {"\"\\u12g4\"", "invalid escape at line 1 column 7"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\ud800", "EOF while parsing a string at line 1 column 7"},
      {"\"\xC3\x28\"", "invalid unicode code point at line 1 column 4"},
      {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 5"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"+1", "expected value at line 1 column 1"},
      {".5", "expected value at line 1 column 1"},
      {"1e309", "number out of range at line 1 column 5"},
      {"1e9999999999", "number out of range at line 1 column 12"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{}\n\n x", "trailing characters at line 3 column 2"},
      {"[1]]", "trailing characters at line 1 column 4"},
      {"NaN", "expected value at line 1 column 1"},
      {"[\n  1,\n  ]", "trailing comma at line 3 column 3"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(c.text), c.message) << c.text;
}

TEST(JsonParse, DeepNestingIsRefusedNotOverflowed) {
  EXPECT_EQ(failure(std::string(127, '[') + std::string(127, ']')).substr(0, 3), "ok:");
  // The depth budget starts at 128 and the bracket that would use it up is refused, so 127 levels
  // pass and the 128th fails at its own column.
  EXPECT_EQ(failure(std::string(128, '[') + std::string(128, ']')), "recursion limit exceeded at line 1 column 128");
  EXPECT_EQ(failure(std::string(100000, '[')), "recursion limit exceeded at line 1 column 128");
  std::string objects;
  for (int i = 0; i < 200; ++i) objects += "{\"a\":";
  // Each level is 5 bytes, so the 128th brace is byte 127 * 5 + 1 = 636.
  EXPECT_EQ(failure(objects), "recursion limit exceeded at line 1 column 636");
}

TEST(JsonReader, IgnoreValueSkipsAnyDepthAndChecksSyntax) {
  // Skipping reports some faults differently from parsing: "[1,]" gives "expected value" instead
  // of "trailing comma", and the raw tab is placed at column 2 instead of 3.
  const struct { std::string_view text; std::string_view message; } cases[] = {
      {"[[[[{\"a\":[1,2,{\"b\":null}]}]]]] ", ""},
      {"\"\\ud800\"", ""},  // skipped strings are not decoded
      {"[1,]", "expected value at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"-", "invalid number at line 1 column 1"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
  };
  for (const auto& c : cases) {
    Reader r(c.text);
    // end() runs only if the skip succeeded, and it accepts the trailing space of the first row.
    const bool ok = r.ignore_value() && r.end();
    EXPECT_EQ(ok ? "" : r.take_error().display(), c.message) << c.text;
  }
  // Skipping does not recurse, so the 127-level limit does not apply. The string is a named
  // variable because the Reader only borrows its text.
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  Reader r(deep);
  EXPECT_TRUE(r.ignore_value() && r.end());
}

TEST(JsonReader, DescribesRefusedValues) {
  EXPECT_EQ(describe_string("a\"b\\c\n\t\x01 é\xE2\x80\x8B"), R"(string "a\"b\\c\n\t\u{1} é\u{200b}")");
  Number n{Number::Kind::Double, 0, 0, 180.0};
  EXPECT_EQ(describe(n), "floating point `180.0`");
  n.d = 1e21;
  // Messages write doubles in plain decimal without an exponent, unlike the compact writer, which
  // gives 1.8446744073709552e19 for 2^64.
  EXPECT_EQ(describe(n), "floating point `1000000000000000000000.0`");
  n.d = 1.5e-7;
  EXPECT_EQ(describe(n), "floating point `0.00000015`");
  EXPECT_EQ(describe(Number{Number::Kind::Signed, 0, -1, 0}), "integer `-1`");
}

}  // namespace
}  // namespace brivel::json
