/*
 * Feeds helper output to the line readers and checks what the user would see and which markers are
 * found. The cases centre on near misses: stray spaces, carriage returns, empty lines and a last
 * line without a line feed.
 */
#include "operation/helper_output.h"

#include <gtest/gtest.h>

namespace brivel::operation {
namespace {

// In the near-miss case the final "BRIVEL_WARNING: " becomes an empty visible line, which is why
// the expected text ends with a line feed.
TEST(VisibleHelperText, DropsMarkerLinesAndUnwrapsWarnings) {
  const struct {
    std::string_view output;
    std::string_view visible;
  } cases[] = {
      {"BRIVEL_SESSION={\"amnezia\":\"utun4\"}\nBRIVEL_INTERNET_VERIFIED\nГотово\n", "Готово"},
      {"BRIVEL_WARNING: Cisco отвечает медленно\r\nok", "Cisco отвечает медленно\nok"},
      {"BRIVEL_RESET\nСброс выполнен\r\n", "Сброс выполнен"},
      // Only exact marker lines are markers; a bare warning prefix is an empty sentence.
      {"BRIVEL_RESET \n BRIVEL_INTERNET_VERIFIED\nBRIVEL_WARNING:\nBRIVEL_WARNING: ",
       "BRIVEL_RESET \n BRIVEL_INTERNET_VERIFIED\nBRIVEL_WARNING:\n"},
      {"a\n\nb\n", "a\n\nb"},
      {"", ""},
      {"\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(visible_helper_text(c.output), c.visible) << c.output;
}

TEST(VisibleHelperText, StepsLineByLine) {
  std::string_view rest = "BRIVEL_SESSION=x\none\nBRIVEL_RESET\ntwo";
  EXPECT_EQ(next_visible_helper_line(rest), "one");
  // The marker after "one" is still there: a call stops right behind the line it returns, and the
  // next call skips the marker.
  EXPECT_EQ(rest, "BRIVEL_RESET\ntwo");
  EXPECT_EQ(next_visible_helper_line(rest), "two");
  EXPECT_EQ(next_visible_helper_line(rest), std::nullopt);
}

TEST(HelperMarkers, FindWholeLinesOnly) {
  EXPECT_TRUE(has_helper_line("text\r\nBRIVEL_RESET\r\n", "BRIVEL_RESET"));
  EXPECT_FALSE(has_helper_line("text BRIVEL_RESET\n", "BRIVEL_RESET"));
  EXPECT_EQ(first_helper_warning("x\nBRIVEL_WARNING: первое\nBRIVEL_WARNING: второе"), "первое");
  // Without the space after the colon the line is plain text.
  EXPECT_EQ(first_helper_warning("BRIVEL_WARNING:без пробела"), std::nullopt);
}

}  // namespace
}  // namespace brivel::operation
