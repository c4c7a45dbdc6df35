/*
 * Compares the writers' output with exact strings: a nested sample, ill-formed UTF-8, sorted keys,
 * a writer starting below the top level, and doubles around the points where their notation
 * changes. Some tests also parse the text again to show that it is valid JSON and keeps the
 * values. Four tests share sample(), so changing it means changing the strings they expect.
 */
#include "core/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "core/json_number.h"
#include "core/json_reader.h"

namespace brivel::json {
namespace {

// Keys are out of byte order ("z" before "a", "B" last), so stored and sorted output differ. The
// byte 0x7f is not below 0x20 and is therefore expected unescaped.
Value sample() {
  Object inner;
  inner.insert("z", Array{});
  inner.insert("a", Object{});
  Object o;
  o.insert("name", "tab\there \"q\" \\ / é \x01\x1f\x7f");
  o.insert("n", Array{Value(1), Value(-2), Value(2.5), Value(nullptr), Value(true)});
  o.insert("inner", std::move(inner));
  o.insert("B", false);
  return o;
}

TEST(JsonWrite, CompactHasNoWhiteSpaceAndEscapesMinimally) {
  EXPECT_EQ(write_compact(sample()),
            "{\"name\":\"tab\\there \\\"q\\\" \\\\ / é \\u0001\\u001f\x7f\",\"n\":[1,-2,2.5,null,true],"
            "\"inner\":{\"z\":[],\"a\":{}},\"B\":false}");
}

TEST(JsonWrite, BytesThatAreNotUtf8AreWrittenAsReplacementCharacters) {
  // The number of replacements matters: a cut-off four-byte sequence gives one, while C0 80 gives
  // two and the encoded surrogate ED A0 80 three, since no prefix of those can begin a valid
  // character.
  const struct {
    std::string_view text;
    std::string_view written;
  } cases[] = {{"ok \xff", "\"ok \xEF\xBF\xBD\""},
               {"\xF0\x9F\x98", "\"\xEF\xBF\xBD\""},
               {"\xC0\x80\n", "\"\xEF\xBF\xBD\xEF\xBF\xBD\\n\""},
               {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""}};
  for (const auto& c : cases) {
    EXPECT_EQ(write_compact(Value(std::string(c.text))), c.written) << c.text;
    EXPECT_TRUE(parse(c.written)) << c.text;
  }
}

TEST(JsonWrite, PrettyUsesTwoSpacesAndNoFinalLineFeed) {
  EXPECT_EQ(write_pretty(sample()),
            "{\n"
            "  \"name\": \"tab\\there \\\"q\\\" \\\\ / é \\u0001\\u001f\x7f\",\n"
            "  \"n\": [\n"
            "    1,\n"
            "    -2,\n"
            "    2.5,\n"
            "    null,\n"
            "    true\n"
            "  ],\n"
            "  \"inner\": {\n"
            "    \"z\": [],\n"
            "    \"a\": {}\n"
            "  },\n"
            "  \"B\": false\n"
            "}");
  EXPECT_EQ(write_pretty(Array{}), "[]");
  EXPECT_EQ(write_pretty(Value("x")), "\"x\"");
}

TEST(JsonWrite, SortedWritersOrderEveryObjectByBytes) {
  EXPECT_EQ(write_sorted_compact(sample()),
            "{\"B\":false,\"inner\":{\"a\":{},\"z\":[]},\"n\":[1,-2,2.5,null,true],"
            "\"name\":\"tab\\there \\\"q\\\" \\\\ / é \\u0001\\u001f\x7f\"}");
  // The first key starts with byte 0xC3, which sorts after "z" (0x7A) as an unsigned byte but
  // would come first as a signed one.
  Object o;
  o.insert("\xC3\xA9", 1);
  o.insert("z", 2);
  o.insert("Z", 3);
  EXPECT_EQ(write_sorted_pretty(o), "{\n  \"Z\": 3,\n  \"z\": 2,\n  \"\xC3\xA9\": 1\n}");
}

TEST(JsonWrite, WriterNestsAtAGivenLevel) {
  std::string out = "{\n  \"config\": ";
  // Level 1 matches the line already in out: members of the new object are indented by four
  // spaces, the array element by six, and the last brace by two.
  Writer w(out, Style::Pretty, 1);
  w.begin_object();
  w.key("a");
  w.begin_array();
  w.string("x");
  w.end_array();
  w.end_object();
  EXPECT_EQ(out, "{\n  \"config\": {\n    \"a\": [\n      \"x\"\n    ]\n  }");
}

TEST(JsonWrite, DoublesUseShortestRoundTripDigits) {
  const struct { double d; std::string_view text; } cases[] = {
      {0.0, "0.0"}, {-0.0, "-0.0"}, {1.0, "1.0"}, {100.0, "100.0"}, {0.1, "0.1"}, {2.5, "2.5"},
      {1e15, "1000000000000000.0"}, {1e16, "1e16"}, {1.5e16, "1.5e16"}, {123456.789, "123456.789"},
      {0.001, "0.001"}, {0.0001, "0.0001"}, {1e-5, "0.00001"}, {1e-6, "1e-6"}, {1.25e-7, "1.25e-7"},
      {1.7976931348623157e308, "1.7976931348623157e308"}, {5e-324, "5e-324"},
      {std::numeric_limits<double>::infinity(), "null"}, {std::nan(""), "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_double_json(c.d), c.text);
    // Infinity and NaN are written as null, which does not read back as a double.
    if (std::isfinite(c.d)) {
      Result<Value> back = parse(c.text);
      ASSERT_TRUE(back);
      // -0.0 == 0.0 is true, so a lost sign would pass the comparison of values below.
      EXPECT_EQ(std::signbit(*back->as_double()), std::signbit(c.d));
      EXPECT_EQ(*back->as_double(), c.d) << c.text;
    }
  }
}

TEST(JsonWrite, EveryValueSurvivesWriteAndRead) {
  const std::string text = write_pretty(sample());
  Result<Value> back = parse(text);
  ASSERT_TRUE(back);
  // Object equality includes key order, so this also shows that parse keeps it.
  EXPECT_EQ(*back, sample());
  EXPECT_EQ(write_pretty(*back), text);
}

}  // namespace
}  // namespace brivel::json
