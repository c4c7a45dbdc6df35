/*
 * Pins the text helpers down with tables of inputs and expected results, covering UTF-8 repair,
 * trimming and lower-casing, domain names and IPv4. Rows run through each related function or rule
 * set together, so a row shows where they agree and where they part. Failure messages carry the
 * input, since a loop would otherwise not tell which row failed.
 */
#include "core/text.h"

#include <gtest/gtest.h>

#include <string>

namespace brivel::text {
namespace {

TEST(Utf8, ValidatesAndRepairsByMaximalSubparts) {
  // Text that is valid must come out of the repair unchanged; invalid text shows how many
  // replacements it costs. The literal before "A" is split because a hex escape would otherwise
  // absorb the A as another digit.
  const struct { std::string_view bytes; bool valid; std::string_view lossy; } cases[] = {
      {"plain ascii", true, "plain ascii"},
      {"\xD0\x9F\xD1\x80\xD0\xB8", true, "\xD0\x9F\xD1\x80\xD0\xB8"},
      {"\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
      {"a\xF0\x9F\x98z", false, "a\xEF\xBF\xBDz"},                         // truncated: one U+FFFD
      {"\xC0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},                      // overlong: two
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},      // surrogate: three
      {"\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
      {"\xE2\x82", false, "\xEF\xBF\xBD"},
      {"\x80\xBF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xFF", false, "\xEF\xBF\xBD"},
      {"\xE0\xA0\x41", false, "\xEF\xBF\xBD" "A"},
      {"", true, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(std::string(c.bytes));
    EXPECT_EQ(decode_lossy(c.bytes), c.lossy) << testing::PrintToString(std::string(c.bytes));
  }
  // Seven bytes, three characters: one of one byte, one of two and one of four.
  EXPECT_EQ(char_count("a\xD0\x9F\xF0\x9F\x98\x80"), 3u);
}

TEST(Unicode, TrimsWhiteSpaceAndLowersFully) {
  // Spaces inside the text stay; only the mixed run at each end goes, including the multi-byte
  // NBSP, ideographic space and line separator.
  EXPECT_EQ(trim(" \t\n\xC2\xA0\xE3\x80\x80 Профиль 1 \xE2\x80\xA8\r"), "Профиль 1");
  EXPECT_EQ(trim("\xE2\x80\x8B" "x"), "\xE2\x80\x8B" "x");  // zero-width space is not White_Space
  EXPECT_EQ(trim("   "), "");
  EXPECT_EQ(trim(""), "");
  EXPECT_EQ(to_lower("Рабочий VPN"), "рабочий vpn");
  // The last sigma takes its word-final form, so lowering depends on neighbouring letters and
  // cannot be done one character at a time.
  EXPECT_EQ(to_lower("ΣΑΣ"), "σας");
  // The result is longer than the input, two bytes becoming three, so no caller may assume that
  // lengths match.
  EXPECT_EQ(to_lower("\xC4\xB0"), "i\xCC\x87");
  EXPECT_EQ(to_lower("STRASSE ẞ"), "strasse ß");
}

TEST(Idna, StrictAndLaxToAsciiAndBack) {
  // An empty optional means refused. The lax column shows which names pass once the host-name
  // rules are off. The row with a NUL gives its length, 5, so that the NUL is part of the name.
  const struct { std::string_view in; std::optional<std::string_view> strict, lax; } cases[] = {
      {"Example.COM", "example.com", "example.com"},
      {"москва.рф", "xn--80adxhks.xn--p1ai", "xn--80adxhks.xn--p1ai"},
      {"faß.de", "xn--fa-hia.de", "xn--fa-hia.de"},
      {"xn--p1ai", "xn--p1ai", "xn--p1ai"},
      {"http://x.ru", std::nullopt, "http://x.ru"},  // STD3 refuses ':' and '/', never drops them
      {"a_b.ru", std::nullopt, "a_b.ru"},
      {"-a.ru", std::nullopt, "-a.ru"},
      {"a..ru", std::nullopt, "a..ru"},
      {std::string_view("x.ru\0", 5), std::nullopt, std::string_view("x.ru\0", 5)},
      {"xn--zz.ru", std::nullopt, std::nullopt},  // not valid Punycode
  };
  for (const auto& c : cases) {
    EXPECT_EQ(domain_to_ascii(c.in, Idna::Strict), c.strict) << c.in;
    EXPECT_EQ(domain_to_ascii(c.in, Idna::Lax), c.lax) << c.in;
  }
  // 63 bytes is the longest label allowed, and 64 is the first refused. Leaving out the second
  // argument selects the strict rules.
  EXPECT_EQ(domain_to_ascii(std::string(63, 'a') + ".ru"), std::string(63, 'a') + ".ru");
  EXPECT_EQ(domain_to_ascii(std::string(64, 'a') + ".ru"), std::nullopt);
  EXPECT_EQ(domain_to_unicode("xn--80adxhks.xn--p1ai"), "москва.рф");
  EXPECT_EQ(domain_to_unicode("corp.lan"), "corp.lan");
}

TEST(Ipv4, AcceptsOnlyStrictDottedQuads) {
  // Rejected rows each break one rule, such as a leading zero, a missing or extra part,
  // surrounding spaces, a value above 255 or a sign.
  const struct { std::string_view text; bool ok; } cases[] = {
      {"10.0.0.1", true}, {"255.255.255.255", true}, {"0.0.0.0", true}, {"10.0.0.01", false},
      {"10.0.0", false}, {"10.0.0.1 ", false}, {" 10.0.0.1", false}, {"256.1.1.1", false},
      {"1.2.3.4.5", false}, {"", false}, {"1..2.3", false}, {"0001.1.1.1", false}, {"+1.1.1.1", false},
      {"1.1.1.1.", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_ipv4(c.text).has_value(), c.ok) << '"' << c.text << '"';
  EXPECT_EQ(format_ipv4(*parse_ipv4("192.168.0.10")), "192.168.0.10");
}

}  // namespace
}  // namespace brivel::text
