// The privileged helper end to end: the application side runs as an ordinary user of its own,
// the helper really becomes root through the simulated Mac's sudo or its administrator dialog
// (setuid-root copies of the fake programs that only the test user's own group may run, removed at
// teardown), and the control channel joins real processes.
#include <grp.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "control/tool_runner.h"
#include "tests/e2e/test_user.h"
#include "sim/fixture.h"
#include "sim/scenarios.h"
#include "transaction/hosts_file.h"
#include "transaction/host_routes.h"
#include "transaction/journal_store.h"

namespace brivel {
namespace {

using namespace std::chrono_literals;

constexpr char kCheckSentence[] = "Подтверждение администратора работает. VPN-подключения не изменялись.";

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
std::vector<std::filesystem::path> private_folders_of(uid_t uid) {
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
int processes_running(const std::filesystem::path& program) {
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
    std::filesystem::create_symlink("/usr/bin/setpriv", mac_.root() / "usr/bin/setpriv");
  }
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
    std::vector<std::string> args = as_test_user();
    args.emplace_back("/usr/bin/env");
    args.insert(args.end(), env.begin(), env.end());
    args.insert(args.end(), {BRIVEL_E2E_CLIENT, "run"});
    args.insert(args.end(), client_args.begin(), client_args.end());
    Result<control::ToolOutput> output = control::run_tool("/usr/bin/setpriv", args, std::chrono::seconds(100));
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

std::string describe(const std::map<std::string, std::string>& values) {
  std::string text;
  for (const auto& [key, value] : values) text += key + "=" + value + "\n";
  return text;
}

TEST_F(HelperEndToEnd, SudoWithoutAPasswordRunsTheHelperAsRoot) {
  allow_sudo_without_password();
  const auto result = run_client({"check"});
  EXPECT_EQ(result.at("outcome"), "ok") << describe(result);
  EXPECT_EQ(result.at("text"), std::string(kCheckSentence) + "\\n") << describe(result);
  const sim::World world = mac_.world();
  ASSERT_EQ(world.calls_to("/usr/bin/sudo").size(), 1u);
  EXPECT_EQ(world.calls_to("/usr/bin/sudo")[0].args.at(6), "--authorized-helper");
  EXPECT_EQ(world.calls_to("/usr/bin/sudo")[0].args.at(8), std::to_string(user_.uid()));
  EXPECT_TRUE(world.calls_to("/usr/bin/osascript").empty());
}

TEST_F(HelperEndToEnd, WithoutASudoRuleTheAdministratorDialogRunsIt) {
  const auto result = run_client({"check"});
  EXPECT_EQ(result.at("outcome"), "ok") << describe(result);
  EXPECT_EQ(result.at("text"), std::string(kCheckSentence) + "\\n") << describe(result);
  const sim::World world = mac_.world();
  EXPECT_EQ(world.calls_to("/usr/bin/sudo").size(), 1u);
  EXPECT_EQ(world.calls_to("/usr/bin/osascript").size(), 1u);
}

// A SUDO_UID that the application inherited (started from a sudo shell, or set by hand) is not
// handed to the dialog, where the helper would take it for the user who ran sudo.
TEST_F(HelperEndToEnd, TheDialogGetsNoSudoVariablesOfTheApplication) {
  const auto result = run_client({"check"}, {"SUDO_UID=1", "SUDO_USER=daemon"});
  EXPECT_EQ(result.at("outcome"), "ok") << describe(result);
  EXPECT_EQ(result.at("text"), std::string(kCheckSentence) + "\\n") << describe(result);
  EXPECT_EQ(mac_.world().calls_to("/usr/bin/osascript").size(), 1u);
}

// Any other local user, while the test runs: the stand-ins refuse to start for them.
TEST_F(HelperEndToEnd, OnlyTheTestUserCanRunTheRootStandIns) {
  for (const char* program : RootStandIns::kPrograms) {
    Result<control::ToolOutput> output = control::run_tool(
        "/usr/bin/setpriv",
        {"--reuid=65534", "--regid=65534", "--clear-groups", stand_ins_->path(program).string(), "--", "/usr/bin/id",
         "-u"},
        std::chrono::seconds(20));
    ASSERT_TRUE(output) << output.error().chain();
    EXPECT_NE(output->status, 0) << program;
    EXPECT_EQ(output->out, "") << program;
    EXPECT_NE(output->err.find("Permission denied"), std::string::npos) << program << ": " << output->err;
  }
}

TEST_F(HelperEndToEnd, AUserWhoCancelsTheDialog) {
  mac_.change([](sim::World& world) { world.dialog_cancelled = true; });
  const auto result = run_client({"check"});
  EXPECT_EQ(result.at("outcome"), "error") << describe(result);
  EXPECT_TRUE(result.at("text").starts_with("Запрос администратора (exit status: 1): ")) << describe(result);
  EXPECT_TRUE(result.at("text").ends_with("User canceled. (-128)")) << describe(result);
}

TEST_F(HelperEndToEnd, ACancelBeforeTheHelperConnectsKillsSudo) {
  mac_.change([](sim::World& world) { world.hanging.push_back("/usr/bin/sudo"); });
  const auto result = run_client({"check", "--cancel-after", "300"});
  EXPECT_EQ(result.at("outcome"), "error") << describe(result);
  EXPECT_EQ(result.at("text"), "Операция отменена") << describe(result);
  // About 40 ms by design; the bound only shows that the run did not wait for sudo.
  EXPECT_LT(std::stoi(result.at("cancel_to_end_ms")), 2000) << describe(result);
  std::cout << "cancel before connect: the run ended " << result.at("cancel_to_end_ms") << " ms after the cancel\n";
  EXPECT_EQ(processes_running(mac_.root() / "usr/bin/sudo"), 0);
  EXPECT_TRUE(mac_.world().calls_to("/usr/bin/osascript").empty());
}

TEST_F(HelperEndToEnd, ACancelAfterTheHelperConnectedReachesTheHelper) {
  allow_sudo_without_password();
  const auto result = run_client({"e2e-wait", "--cancel-when-waiting"});
  EXPECT_EQ(result.at("outcome"), "error") << describe(result);
  EXPECT_EQ(result.at("text"), "Операция Brivel (exit status: 1): Операция отменена\\nЖду отмены") << describe(result);
}

TEST_F(HelperEndToEnd, AConnectionOfTheSameUserIsIgnoredAndTheHelperStillRuns) {
  allow_sudo_without_password();
  mac_.change([](sim::World& world) { world.delays.push_back(sim::Delay{"/usr/bin/sudo", 500}); });
  const auto result = run_client({"check", "--intrude"});
  EXPECT_EQ(result.at("outcome"), "ok") << describe(result);
  EXPECT_EQ(result.at("intruder"), "|E") << describe(result);
  EXPECT_EQ(result.at("intruder_closed_first"), "1") << describe(result);
}

TEST_F(HelperEndToEnd, TheProgramsAuthorizationTestThroughTheDialog) {
  std::vector<std::string> args = as_test_user();
  args.insert(args.end(), {BRIVEL_PROGRAM, "--test-authorization"});
  Result<control::ToolOutput> output = control::run_tool("/usr/bin/setpriv", args, std::chrono::seconds(100));
  ASSERT_TRUE(output) << output.error().chain();
  EXPECT_EQ(output->out, std::string(kCheckSentence) + "\n\n") << output->err;
  EXPECT_EQ(control::describe_wait_status(output->status), "exit status: 0") << output->err;
  EXPECT_EQ(mac_.world().calls_to("/usr/bin/osascript").size(), 1u);
}

// The helper's reset mode for real: an ordinary user's application side, the helper as root
// through sudo, rolling back a switch left open (a host route and pinned hosts) on the simulated Mac.
TEST_F(HelperEndToEnd, ResetRollsBackAnOpenSwitchAsRoot) {
  allow_sudo_without_password();
  mac_.change([](sim::World& world) {
    sim::add_base_system(world);
    sim::add_wifi(world);
  });
  const sim::World before = mac_.world();
  std::filesystem::create_directories(mac_.root() / "Library/Application Support");
  std::filesystem::create_directories(mac_.root() / "etc");
  const std::string hosts = "127.0.0.1 localhost\n";
  std::ofstream(mac_.root() / "etc/hosts") << hosts;

  // The switch as the root side leaves it: journal first, then the route and the pinned name.
  const std::filesystem::path folder = transaction::journal_dir(user_.uid()).value();
  Result<settings::Journal> journal =
      transaction::backup_hosts_first_run(folder, user_.uid(), {}, settings::Service{"0-not-listed", "Corp VPN"},
                                          std::string(sim::kWifiGateway), "en0");
  ASSERT_TRUE(journal) << journal.error().chain();
  ASSERT_TRUE(transaction::write_journal(folder, *journal));
  ASSERT_TRUE(transaction::pin_server_host_route(folder, *journal, "198.51.100.8"));
  ASSERT_TRUE(transaction::write_managed_hosts(folder, *journal, {{"vpn.corp.example", {"198.51.100.8"}}}, {}));
  ASSERT_NE(mac_.world().routes, before.routes);

  const auto result = run_client({"reset"});
  EXPECT_EQ(result.at("outcome"), "ok") << describe(result);
  EXPECT_EQ(result.at("text"), "Изменения Brivel сброшены. Состояние Amnezia не изменялось.\\nBRIVEL_RESET\\n")
      << describe(result);
  EXPECT_EQ(mac_.world().routes, before.routes);
  std::ifstream restored(mac_.root() / "etc/hosts");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(restored), {}), hosts);
  EXPECT_FALSE(std::filesystem::exists(folder / "state.json"));
  EXPECT_TRUE(std::filesystem::exists(folder / "last-session.json"));
}

}  // namespace
}  // namespace brivel
