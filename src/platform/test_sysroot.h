#pragma once
// TestSysroot: a fresh simulated-Mac root for one test. A temporary folder that BRIVEL_SYSROOT
// names while the object lives; removed with everything in it at the end. Tests that need a real
// program (a shell, sleep) link the host's program in at the macOS path, so the product's mapping
// is still what finds it. One per process at a time; not thread-safe.
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/system_path.h"

namespace brivel::platform {

class TestSysroot {
 public:
  TestSysroot() {
    std::string pattern = (std::filesystem::temp_directory_path() / "brivel-sysroot-XXXXXX").string();
    root_ = mkdtemp(pattern.data());
    setenv("BRIVEL_SYSROOT", root_.c_str(), 1);
    reset_sysroot_for_testing();
  }
  ~TestSysroot() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
    unsetenv("BRIVEL_SYSROOT");
    reset_sysroot_for_testing();
  }
  TestSysroot(const TestSysroot&) = delete;
  TestSysroot& operator=(const TestSysroot&) = delete;

  const std::filesystem::path& root() const { return root_; }
  // Where the macOS path lies inside this root.
  std::filesystem::path path(std::string_view mac_path) const {
    return root_ / std::filesystem::path(mac_path).relative_path();
  }
  // Makes `host_program` answer at `mac_path` (a symbolic link).
  void link_program(std::string_view mac_path, const std::filesystem::path& host_program) const {
    const std::filesystem::path target = path(mac_path);
    std::filesystem::create_directories(target.parent_path());
    std::filesystem::create_symlink(host_program, target);
  }

 private:
  std::filesystem::path root_;
};

}  // namespace brivel::platform
