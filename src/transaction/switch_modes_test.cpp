/*
 * Runs the registered modes through the helper's real entry point against an empty simulated root,
 * so there is no journal to roll back. It pins the exact text and marker line printed by the two
 * reset modes, and the refusal of "prepare" without a profile.
 */
#include "transaction/switch_modes.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "operation/helper_side.h"
#include "platform/test_sysroot.h"

namespace brivel::transaction {
namespace {

TEST(SwitchModes, HelperRunsOffResetAndPrepare) {
  if (geteuid() != 0) GTEST_SKIP() << "the helper runs only as root";
  platform::TestSysroot mac;
  std::filesystem::create_directories(mac.path("/Library/Application Support"));
  unsetenv("SUDO_UID");  // the helper would hold uid 501 against whoever ran the tests through sudo
  // Must come before run_helper, which finds the modes by name.
  register_switch_modes();
  const std::string no_journal =
      "Активного журнала Brivel нет. Сбрасывать нечего; подключения и сторонние правила не изменены.\nBRIVEL_RESET\n";
  // Having nothing to undo counts as success, not as an error.
  for (const char* mode : {"off", "reset"}) {
    testing::internal::CaptureStdout();
    Result<void> ran = operation::run_helper({"--helper", mode, "501"});
    EXPECT_EQ(testing::internal::GetCapturedStdout(), no_journal) << mode;
    EXPECT_TRUE(ran) << mode << ": " << ran.error().chain();
  }
  Result<void> prepared = operation::run_helper({"--helper", "prepare", "501"});
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().display(), "Нет профиля");
}

}  // namespace
}  // namespace brivel::transaction
