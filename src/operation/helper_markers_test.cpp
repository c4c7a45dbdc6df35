/*
 * Pins how strictly marker lines are recognised: by prefix for the session, by the whole line for
 * the reset.
 */
#include "operation/helper_markers.h"

#include <gtest/gtest.h>

namespace brivel::operation {
namespace {

TEST(HelperOutput, MarkerLines) {
  EXPECT_EQ(find_session_marker("Шаг\nBRIVEL_SESSION={\"a\":1}\nBRIVEL_SESSION=second\n"), "{\"a\":1}");
  EXPECT_EQ(find_session_marker("BRIVEL_SESSION="), "");
  // The first line fails on its leading space, the second on the missing "=".
  EXPECT_EQ(find_session_marker(" BRIVEL_SESSION=x\nBRIVEL_SESSION"), std::nullopt);

  EXPECT_TRUE(has_reset_marker("Откат\nBRIVEL_RESET\n"));
  EXPECT_TRUE(has_reset_marker("BRIVEL_RESET"));
  EXPECT_FALSE(has_reset_marker("BRIVEL_RESET \nBRIVEL_RESETX\nx BRIVEL_RESET"));
}

}  // namespace
}  // namespace brivel::operation
