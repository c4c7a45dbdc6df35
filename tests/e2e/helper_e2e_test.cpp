// The privileged helper end to end: the application side runs as an ordinary user of its own,
// the helper really becomes root through the simulated Mac's sudo or its administrator dialog
// (tests/e2e/helper_fixture.h), and the control channel joins real processes.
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
#include "tests/e2e/helper_fixture.h"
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
  const std::filesystem::path program = mac_.root() / "Applications/Brivel.app/Contents/MacOS/brivel";
  platform::place_build_program(BRIVEL_PROGRAM, program);
  std::vector<std::string> args = as_test_user();
  args.insert(args.end(), {program.string(), "--test-authorization"});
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
