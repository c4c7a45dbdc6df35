/*
 * Checks the strict IPv4 syntax, the JSON forms of DirectRules and the exact error texts of its
 * reader. Text goes through parse_direct_rules(), and the result is compared as sets, as written
 * text or as an error chain with its column.
 */
#include "settings/model/direct_rules.h"

#include <gtest/gtest.h>

namespace brivel::settings {
namespace {

// Dereferences without a check, so pass only valid addresses.
Ipv4Address ip(std::string_view text) { return *Ipv4Address::parse(text); }

// Gives "ok" on success, so that input accepted by mistake shows up as a plain text mismatch.
std::string parse_error(std::string_view text) {
  Result<DirectRules> rules = parse_direct_rules(text);
  return rules ? std::string("ok") : rules.error().chain();
}

TEST(Ipv4Address, StrictDottedQuadInNumericOrder) {
  const struct {
    std::string_view text;
    bool ok;
  } cases[] = {{"10.0.0.1", true},   {"255.255.255.255", true}, {"0.0.0.0", true},   {"10.0.0", false},
               {"10.0.0.256", false}, {"010.0.0.1", false},      {"1.2.3.4.5", false}, {" 1.2.3.4", false},
               {"1.2.3.4 ", false},   {"1.2.3.+4", false},       {"", false}};
  for (const auto& c : cases) EXPECT_EQ(Ipv4Address::parse(c.text).has_value(), c.ok) << c.text;
  EXPECT_LT(ip("9.0.0.1"), ip("10.0.0.2"));
  EXPECT_EQ(ip("192.168.1.20").text(), "192.168.1.20");
}

TEST(DirectRulesJson, ReadsSetsAndWritesThemSorted) {
  Result<DirectRules> rules = parse_direct_rules(
      R"({"ips":["10.0.0.2","9.0.0.1","10.0.0.2"],"sites":["b.example","a.example","b.example"],"zones":["z.example"]})");
  ASSERT_TRUE(rules) << rules.error().chain();
  EXPECT_EQ(rules->ips, (std::set<Ipv4Address>{ip("9.0.0.1"), ip("10.0.0.2")}));
  EXPECT_EQ(serialize_direct_rules(*rules),
            "{\n  \"zones\": [\n    \"z.example\"\n  ],\n  \"sites\": [\n    \"a.example\",\n    \"b.example\"\n"
            "  ],\n  \"ips\": [\n    \"9.0.0.1\",\n    \"10.0.0.2\"\n  ]\n}");
  std::string compact;
  write_direct_rules_compact(*rules, compact);
  EXPECT_EQ(compact, R"({"zones":["z.example"],"sites":["a.example","b.example"],"ips":["9.0.0.1","10.0.0.2"]})");
  // An empty set stays on one line as [], even in the pretty form.
  EXPECT_EQ(serialize_direct_rules(DirectRules{}), "{\n  \"zones\": [],\n  \"sites\": [],\n  \"ips\": []\n}");

  // The outer array is positional (zones, sites, ips), while the order inside each list does not
  // matter because the lists become sets.
  Result<DirectRules> array_form = parse_direct_rules(R"([["z.example"],["b.example","a.example"],["10.0.0.2","9.0.0.1"]])");
  ASSERT_TRUE(array_form) << array_form.error().chain();
  EXPECT_TRUE(direct_rules_equal(*array_form, *rules));
  EXPECT_FALSE(direct_rules_equal(*array_form, DirectRules{}));
}

TEST(DirectRulesJson, RefusesWhatIsNotTheRecord) {
  // The column tells when the reader gives up. A bad address is reported at its closing quote
  // (42), an unknown or repeated key at the end of the key before its value is read (39 and 37),
  // and a missing key at the closing brace (23).
  const struct {
    std::string_view text;
    std::string expected;
  } cases[] = {
      {R"({"zones":[],"sites":[],"ips":["10.0.0.256"]})",
       "invalid IPv4 address syntax at line 1 column 42"},
      {R"({"zones":[],"sites":[],"ips":[],"extra":1})",
       "unknown field `extra`, expected one of `zones`, `sites`, `ips` at line 1 column 39"},
      {R"({"zones":[],"sites":[],"ips":[],"ips":[]})", "duplicate field `ips` at line 1 column 37"},
      {R"({"zones":[],"sites":[]})", "missing field `ips` at line 1 column 23"},
      {R"({"zones":[],"sites":[],"ips":[]} x)", "trailing characters at line 1 column 34"},
      {R"([[],[]])", "invalid length 2, expected struct DirectRules with 3 elements at line 1 column 7"},
      {R"("rules")", "invalid type: string \"rules\", expected struct DirectRules at line 1 column 7"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace brivel::settings
