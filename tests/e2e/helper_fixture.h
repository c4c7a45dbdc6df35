#pragma once
// What the helper scenarios share: an ordinary user of the test's own whose application side
// starts the helper, which really becomes root through the simulated Mac's sudo or its
// administrator dialog (setuid-root copies of the fake programs that only the test user's own
// group may run, removed at teardown). Tests only; one fixture per test, on its main thread.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "control/tool_runner.h"
#include "platform/test_sysroot.h"
#include "sim/fixture.h"
#include "tests/e2e/test_user.h"

namespace brivel {

// The simulated Mac's sudo and administrator dialog as setuid-root copies: they make anything
// root, so only members of `group` may run them, and they go when the test ends.
class RootStandIns {
 public:
  static constexpr const char* kPrograms[] = {"/usr/bin/sudo", "/usr/bin/osascript"};

  RootStandIns(const std::filesystem::path& root, gid_t group) : root_(root) {
    for (const char* program : kPrograms) {
      const std::filesystem::path target = path(program);
      std::filesystem::remove(target);
      std::filesystem::copy_file(sim::SysrootFixture::program_file(), target);
      // Owner and group first, then the mode: chown clears the setuid bit.
      if (chown(target.c_str(), 0, group) != 0 || chmod(target.c_str(), 04750) != 0) ok_ = false;
    }
  }
  ~RootStandIns() {
    for (const char* program : kPrograms) {
      std::error_code ignored;
      std::filesystem::remove(path(program), ignored);
    }
  }
  RootStandIns(const RootStandIns&) = delete;
  RootStandIns& operator=(const RootStandIns&) = delete;

  bool ok() const { return ok_; }
  std::filesystem::path path(const char* program) const {
    return root_ / std::filesystem::path(program).relative_path();
  }

 private:
  std::filesystem::path root_;
  bool ok_ = true;
};

// The private folders under /tmp that belong to `uid`.
inline std::vector<std::filesystem::path> private_folders_of(uid_t uid) {
  std::vector<std::filesystem::path> found;
  for (const auto& entry : std::filesystem::directory_iterator("/tmp")) {
    const std::string name = entry.path().filename().string();
    struct stat info {};
    if (name.size() == 13 && name.starts_with("brivel-") && lstat(entry.path().c_str(), &info) == 0 &&
        S_ISDIR(info.st_mode) && info.st_uid == uid) {
      found.push_back(entry.path());
    }
  }
  return found;
}

// Processes whose executable is `program`.
inline int processes_running(const std::filesystem::path& program) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::error_code ignored;
    if (std::filesystem::read_symlink(entry.path() / "exe", ignored) == program) ++count;
  }
  return count;
}

class HelperEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: creates a user and setuid-root stand-ins";
    ASSERT_GE(user_.uid(), 501u) << "could not create the test user " << user_.name();
    // The user must reach the stand-ins; sudo and the dialog must really make the helper root.
    std::filesystem::permissions(mac_.root(), std::filesystem::perms(0755));
    stand_ins_.emplace(mac_.root(), user_.gid());
    ASSERT_TRUE(stand_ins_->ok());
    std::filesystem::create_directories(mac_.root() / "usr/bin");
    std::filesystem::copy_file("/usr/bin/setpriv", mac_.root() / "usr/bin/setpriv");
    // sudo runs only programs of the simulated Mac: the client starts its helper from inside it.
    platform::place_build_program(BRIVEL_E2E_CLIENT, client());
  }
  // The client, as an application installed in the simulated Mac.
  std::filesystem::path client() const { return mac_.root() / "Applications/Brivel E2E.app/Contents/MacOS/client"; }
  void TearDown() override {
    if (stand_ins_) {
      const std::filesystem::path sudo = stand_ins_->path("/usr/bin/sudo");
      stand_ins_.reset();
      EXPECT_FALSE(std::filesystem::exists(sudo)) << "a setuid-root stand-in outlived the test";
    }
    if (user_.uid() == 0) return;
    const std::vector<std::filesystem::path> left = private_folders_of(user_.uid());
    EXPECT_TRUE(left.empty()) << "a private folder was left behind: " << left.front();
    for (const auto& folder : left) std::filesystem::remove_all(folder);
  }

  // setpriv's words that run a program as the test user with its own group only.
  std::vector<std::string> as_test_user() const {
    return {"--reuid=" + std::to_string(user_.uid()), "--regid=" + std::to_string(user_.gid()), "--clear-groups"};
  }

  // Runs the client as the test user, with `env` words (NAME=value) added to its environment, and
  // reads its key=value lines.
  std::map<std::string, std::string> run_client(const std::vector<std::string>& client_args,
                                                const std::vector<std::string>& env = {}) {
    return run_client_verb("run", client_args, env);
  }
  // The same with the client's first word `verb` in place of "run", and a limit of its own.
  std::map<std::string, std::string> run_client_verb(const std::string& verb, const std::vector<std::string>& client_args,
                                                     const std::vector<std::string>& env = {},
                                                     std::chrono::seconds limit = std::chrono::seconds(100)) {
    std::vector<std::string> args = as_test_user();
    args.emplace_back("/usr/bin/env");
    args.insert(args.end(), env.begin(), env.end());
    args.insert(args.end(), {client().string(), verb});
    args.insert(args.end(), client_args.begin(), client_args.end());
    Result<control::ToolOutput> output = control::run_tool("/usr/bin/setpriv", args, limit);
    std::map<std::string, std::string> values;
    if (!output) {
      values["client"] = output.error().chain();
      return values;
    }
    values["client_status"] = control::describe_wait_status(output->status);
    values["client_err"] = output->err;
    std::istringstream lines(output->out);
    for (std::string line; std::getline(lines, line);) {
      const std::size_t equals = line.find('=');
      if (equals != std::string::npos) values[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return values;
  }

  void allow_sudo_without_password() {
    mac_.change([](sim::World& world) { world.sudo_without_password = true; });
  }

  TestUser user_;
  sim::SysrootFixture mac_;
  std::optional<RootStandIns> stand_ins_;
};

inline std::string describe(const std::map<std::string, std::string>& values) {
  std::string text;
  for (const auto& [key, value] : values) text += key + "=" + value + "\n";
  return text;
}

}  // namespace brivel
