#pragma once
// TestSysroot: a fresh simulated-Mac root for one test. A temporary folder, marked as the sim marks
// every simulated Mac (".sim/world.json"), that BRIVEL_SYSROOT names while the object lives; removed
// with everything in it at the end. Tests that need a real program (a shell, sleep) copy the host's
// program in at the macOS path: only a file inside the root is ever started. One per process at a
// time; not thread-safe.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "platform/system_path.h"

namespace brivel::platform {

// Puts a program of the build (the app, the engine, the sim) at `target` inside a simulated Mac: a
// hard link when both lie on one file system, else a copy. Only a file inside the root is started,
// so a link to the build's file would be refused. Never for the host's own programs (a test's chmod
// would change the host's file): copy those.
// The program's loadable modules (brivel-*.so beside it) go beside the target the same way.
inline void place_build_program(const std::filesystem::path& program, const std::filesystem::path& target) {
  const auto place = [](const std::filesystem::path& from, const std::filesystem::path& to) {
    std::filesystem::remove(to);
    std::error_code ec;
    std::filesystem::create_hard_link(from, to, ec);
    if (ec) std::filesystem::copy_file(from, to);
  };
  std::filesystem::create_directories(target.parent_path());
  place(program, target);
  for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator(program.parent_path())) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("brivel-") && name.ends_with(".so") && entry.is_regular_file()) {
      place(entry.path(), target.parent_path() / name);
    }
  }
}

class TestSysroot {
 public:
  TestSysroot() {
    std::string pattern = (std::filesystem::temp_directory_path() / "brivel-sysroot-XXXXXX").string();
    root_ = mkdtemp(pattern.data());
    // Like a Mac's root folder: an ordinary user may read it (the application side runs as one).
    std::filesystem::permissions(root_, std::filesystem::perms(0755));
    mark(root_);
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

  // Makes `folder` a simulated Mac as far as the platform can tell: an empty world file.
  static void mark(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder / ".sim");
    std::ofstream(folder / kSysrootMark) << "{}\n";
  }

  const std::filesystem::path& root() const { return root_; }
  // Where the macOS path lies inside this root.
  std::filesystem::path path(std::string_view mac_path) const {
    return root_ / std::filesystem::path(mac_path).relative_path();
  }
  // Makes `host_program` answer at `mac_path`: a copy, so the file started is inside the root.
  void copy_program(std::string_view mac_path, const std::filesystem::path& host_program) const {
    const std::filesystem::path target = path(mac_path);
    std::filesystem::create_directories(target.parent_path());
    std::filesystem::copy_file(host_program, target, std::filesystem::copy_options::overwrite_existing);
  }

 private:
  std::filesystem::path root_;
};

}  // namespace brivel::platform
