/*
 * Checks parsing and ordering with tables of version texts. The first test covers which forms are
 * accepted; the other two dereference the parse result directly, so their tables may hold valid
 * versions only. Ordering is tested both between neighbours of a rising list and between versions
 * of equal precedence.
 */
#include "updates/semantic_version.h"

#include <gtest/gtest.h>

namespace brivel::updates {
namespace {

TEST(SemanticVersion, ParsesOnlyStrictForms) {
  const struct { std::string_view text; bool ok; } cases[] = {
      {"0.2.44", true},  {"1.0.0-rc.1", true}, {"1.0.0+build.5", true}, {"1.0.0-alpha-1+x", true},
      {"0.2", false},    {"0.2.44.1", false},  {"01.2.3", false},       {"1.2.3-", false},
      {"1.2.3-01", false}, {"v1.2.3", false}, {"1.2.3 ", false},        {"", false},
      {"1.2.3-a..b", false}, {"1.2.x", false}, {"99999999999999999999.0.0", false}};
  for (const auto& c : cases) EXPECT_EQ(parse_semantic_version(c.text).has_value(), c.ok) << c.text;
}

TEST(SemanticVersion, OrdersByPrecedence) {
  // Each is below the next (semver.org's own example plus numeric and release cases).
  const char* ordered[] = {"0.2.9",        "0.2.10",      "0.2.44",     "1.0.0-alpha", "1.0.0-alpha.1",
                           "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",
                           "1.0.0",        "1.0.1",       "1.10.0",     "2.0.0"};
  // Compares neighbours only. The pair 1.0.0-beta.2 and 1.0.0-beta.11 fails if numeric identifiers
  // are compared as text, since "11" sorts before "2".
  for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
    EXPECT_LT(*parse_semantic_version(ordered[i]), *parse_semantic_version(ordered[i + 1]))
        << ordered[i] << " < " << ordered[i + 1];
  }
  EXPECT_EQ(*parse_semantic_version("1.0.0+a"), *parse_semantic_version("1.0.0+b"));
}

// An update is offered for a newer version, so equal precedence must give false both ways, also
// when the texts differ in build metadata alone.
TEST(SemanticVersion, IsNeverNewerThanItself) {
  const struct { const char* a; const char* b; } same[] = {
      {"0.2.44", "0.2.44"},           {"1.0.0-rc.1", "1.0.0-rc.1"},     {"1.0.0-alpha.beta", "1.0.0-alpha.beta"},
      {"1.0.0-11", "1.0.0-11"},       {"1.0.0-rc.1+b.7", "1.0.0-rc.1"}, {"0.2.44+build.1", "0.2.44+build.2"},
      {"1.0.0-x-y", "1.0.0-x-y+z"}};
  for (const auto& c : same) {
    // In "1.0.0-x-y+z" the identifier is "x-y"; the build part "z" is gone before the comparison.
    const SemanticVersion a = *parse_semantic_version(c.a), b = *parse_semantic_version(c.b);
    EXPECT_FALSE(a > b) << c.a << " > " << c.b;
    EXPECT_FALSE(b > a) << c.b << " > " << c.a;
    EXPECT_EQ(a, b) << c.a << " == " << c.b;
  }
}

}  // namespace
}  // namespace brivel::updates
