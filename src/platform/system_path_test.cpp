#include "platform/system_path.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace brivel::platform {
namespace {

class SystemPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() / ("brivel-sysroot-" + std::to_string(getpid()));
    std::filesystem::create_directories(root_ / "sbin");
    setenv("BRIVEL_SYSROOT", root_.c_str(), 1);
    reset_sysroot_for_testing();
  }
  void TearDown() override {
    std::filesystem::remove_all(root_);
    unsetenv("BRIVEL_SYSROOT");
    reset_sysroot_for_testing();
  }
  std::filesystem::path root_;
};

TEST_F(SystemPathTest, MapsAbsolutePathsUnderTheSysroot) {
  EXPECT_EQ(system_path("/etc/hosts"), root_ / "etc/hosts");
  EXPECT_EQ(system_path("relative/file"), std::filesystem::path("relative/file"));
}

TEST_F(SystemPathTest, RefusesAProgramWithoutStandIn) {
  Result<std::filesystem::path> missing = program_path("/sbin/route");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().display().find("/sbin/route"), std::string::npos);

  std::ofstream(root_ / "sbin/route") << "#!/bin/sh\n";
  chmod((root_ / "sbin/route").c_str(), 0755);
  Result<std::filesystem::path> found = program_path("/sbin/route");
  ASSERT_TRUE(found) << found.error().chain();
  EXPECT_EQ(*found, root_ / "sbin/route");
}

TEST_F(SystemPathTest, NeverMapsOntoTheHostRoot) {
  setenv("BRIVEL_SYSROOT", "/", 1);
  reset_sysroot_for_testing();
  EXPECT_NE(sysroot(), std::filesystem::path("/"));
  EXPECT_NE(system_path("/etc/hosts"), std::filesystem::path("/etc/hosts"));
}

}  // namespace
}  // namespace brivel::platform
