/*
 * Tables of output texts check which lines count as session or reset markers, including line
 * endings and near misses.
 */
#include <gtest/gtest.h>

#include "settings/model/service.h"

namespace brivel::settings {
namespace {

TEST(SessionMarker, TakesTheFirstLineThatBeginsWithIt) {
  // A bare marker gives an empty view, not nullopt; in the last case a leading space spoils one
  // line and the S before the equals sign the other.
  const struct {
    std::string_view output;
    std::optional<std::string_view> session;
  } cases[] = {
      {"", std::nullopt},
      {"BRIVEL_SESSION=", ""},
      {"text\nBRIVEL_SESSION={\"a\":1}\nBRIVEL_SESSION=second\n", R"({"a":1})"},
      {"BRIVEL_SESSION={}\r\nmore", "{}"},
      {"BRIVEL_SESSION={}\r", "{}\r"},  // no line feed: the carriage return stays part of the line
      {" BRIVEL_SESSION={}\nBRIVEL_SESSIONS={}", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(find_session_marker(c.output), c.session) << c.output;
}

TEST(ResetMarker, NeedsALineThatIsExactlyIt) {
  // A carriage return before a line feed is ignored, while a trailing space or suffix spoils the
  // match.
  const struct {
    std::string_view output;
    bool found;
  } cases[] = {
      {"BRIVEL_RESET", true},     {"a\nBRIVEL_RESET\nb", true}, {"a\r\nBRIVEL_RESET\r\n", true},
      {"BRIVEL_RESET ", false},   {"xBRIVEL_RESET", false},     {"BRIVEL_RESET_DONE\n", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(has_reset_marker(c.output), c.found) << c.output;
}

}  // namespace
}  // namespace brivel::settings
