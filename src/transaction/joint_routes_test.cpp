/*
 * Tests the polling in start_anyconnect against scripted command replies, without a real service
 * or tunnel. The fixture scripts the process list and routing table that make a tunnel visible,
 * then a row of Cisco states for successive reads. Results are judged by the error text and by the
 * launchctl runs, which show whether the client was opened and a start sent. Clearing the runner
 * drops its replies, so a test that clears it must script the tunnel and launchctl again before
 * calling the routine.
 */
#include "transaction/joint_routes.h"

#include <thread>

#include <gtest/gtest.h>

#include "transaction/switch_fixture.h"

namespace brivel::transaction {
namespace {

using Args = std::vector<std::string>;

// The amneziawg-go line is what marks the tunnel as running. The test for a missing tunnel uses a
// list without it.
constexpr char kPs[] = "COMM\n/sbin/launchd\n/Applications/AmneziaVPN.app/Contents/MacOS/amneziawg-go\n";

class StartAnyconnectTest : public SwitchFixture {
 protected:
  void SetUp() override {
    SwitchFixture::SetUp();
    // Keeps the timeout case short: its service never leaves Disconnected, so the test waits out
    // the full limit.
    journal_.config.connection_timeout_seconds = 1;
    tunnel_on("utun4");
    runner_.reply_any(std::string(tools::kLaunchctl), Runner::exited(0));
  }
  // Scripts both commands that the tunnel detection reads. The two routes, 0/1 and 128.0/1,
  // together cover all IPv4 addresses, as a full tunnel does, and both must name the same
  // interface.
  void tunnel_on(std::string_view interface) {
    runner_.reply(std::string(tools::kPs), {"-axo", "comm"}, Runner::exited(0, kPs));
    const std::string half(interface);
    runner_.reply(std::string(tools::kNetstat), {"-rn", "-f", "inet"},
                  Runner::exited(0, netstat({"0/1                10.8.1.2           UGSc                " + half,
                                             "128.0/1            10.8.1.2           UGSc                " + half})));
  }
  // The Cisco service's states at successive reads; the last one repeats.
  void cisco_states(std::initializer_list<std::string_view> states) {
    for (std::string_view state : states) {
      runner_.reply(std::string(tools::kScutil), {"--nc", "status", kServiceId},
                    Runner::exited(0, std::string(state) + "\n"));
    }
  }
  std::size_t user_runs(std::string_view program) const {
    std::size_t count = 0;
    // Commands for the user's session are wrapped in launchctl and sudo, so the program itself is
    // the sixth argument, index 5. A shorter call makes `at` throw instead of being miscounted.
    for (const auto& call : runner_.calls_to(tools::kLaunchctl)) count += call.args.at(5) == program ? 1 : 0;
    return count;
  }
  Args start_args() const { return {"asuser", "501", "/usr/bin/sudo", "-u", "#501", "/usr/sbin/scutil", "--nc", "start", kServiceId}; }
};

// The state table: what each first state (and what follows) leads to, and whether the client was
// opened and a start sent.
TEST_F(StartAnyconnectTest, FollowsTheServiceStates) {
  constexpr std::string_view kTimedOut =
      "AnyConnect ожидает входа или не смог подключиться. Откройте его окно, завершите авторизацию и повторите режим";
  const struct {
    const char* name;
    std::initializer_list<std::string_view> states;
    std::string_view error;  // empty: success
    std::size_t opens, starts;
  } cases[] = {
      {"already connected", {"Connected"}, "", 0, 0},
      {"disconnecting", {"Disconnecting"}, "Cisco ещё отключается. Дождитесь завершения отключения в клиенте и повторите режим", 0, 0},
      {"started, then connected", {"Disconnected", "Connecting", "Connected"}, "", 1, 1},
      {"a start that changes nothing waits out the time", {"Disconnected"}, kTimedOut, 1, 1},
      {"connecting, then dropped", {"Connecting", "Disconnected"}, "AnyConnect отключился во время подключения", 1, 0},
      {"reasserting, then connected", {"Reasserting", "Connected"}, "", 0, 0},
      {"a reconnect reported as connecting", {"Connecting\nExtended Status <dictionary> {\n  NEStatus : 4\n}", "Connected"}, "", 0, 0},
  };
  // In the last case the text says Connecting but no open is expected, so the extended status must
  // make it count as something other than plain Connecting. In the dropped case the client is
  // opened once, yet no start is sent because an attempt was already running.
  for (const auto& c : cases) {
    runner_.clear();
    tunnel_on("utun4");
    runner_.reply_any(std::string(tools::kLaunchctl), Runner::exited(0));
    cisco_states(c.states);
    Result<void> result = start_anyconnect(journal_, "utun4");
    if (c.error.empty()) {
      EXPECT_TRUE(result) << c.name << ": " << result.error().chain();
    } else {
      ASSERT_FALSE(result) << c.name;
      // The whole chain is compared, so these failures must carry no further cause beneath their
      // text.
      EXPECT_EQ(result.error().chain(), c.error) << c.name;
    }
    EXPECT_EQ(user_runs("/usr/bin/open"), c.opens) << c.name;
    EXPECT_EQ(user_runs("/usr/sbin/scutil"), c.starts) << c.name;
  }
  // The client is opened by its bundle id, and the start names the service.
  runner_.clear();
  tunnel_on("utun4");
  runner_.reply_any(std::string(tools::kLaunchctl), Runner::exited(0));
  cisco_states({"Disconnected", "Connected"});
  ASSERT_TRUE(start_anyconnect(journal_, "utun4"));
  const auto runs = runner_.calls_to(tools::kLaunchctl);
  ASSERT_EQ(runs.size(), 2u);
  // The order matters too: the client window is opened before the start is sent.
  EXPECT_EQ(runs[0].args, (Args{"asuser", "501", "/usr/bin/sudo", "-u", "#501", "/usr/bin/open", "-b", "com.cisco.anyconnect"}));
  EXPECT_EQ(runs[1].args, start_args());
}

TEST_F(StartAnyconnectTest, AFailedOpenIsIgnoredButAFailedStartIsNot) {
  runner_.clear();
  tunnel_on("utun4");
  cisco_states({"Disconnected", "Connected"});
  // The general reply makes every launchctl run fail, and the exact one below lets the start
  // through. Success therefore proves that the failed open was ignored.
  runner_.reply_any(std::string(tools::kLaunchctl), Runner::exited(1, "", "open: no such app\n"));
  runner_.reply(std::string(tools::kLaunchctl), start_args(), Runner::exited(0));
  EXPECT_TRUE(start_anyconnect(journal_, "utun4"));

  runner_.clear();
  tunnel_on("utun4");
  cisco_states({"Disconnected"});
  runner_.reply_any(std::string(tools::kLaunchctl), Runner::exited(0));
  runner_.reply(std::string(tools::kLaunchctl), start_args(), Runner::exited(1, "", "No service\n"));
  Result<void> result = start_anyconnect(journal_, "utun4");
  ASSERT_FALSE(result);
  // The user sees only the advice, while the chain checked below must still carry scutil's own
  // message.
  EXPECT_EQ(result.error().display(),
            "AnyConnect ожидает входа или не смог начать подключение. Откройте клиент, проверьте профиль и повторите "
            "режим");
  EXPECT_NE(result.error().chain().find("No service"), std::string::npos) << result.error().chain();
}

TEST_F(StartAnyconnectTest, TheTunnelMustStayOnItsInterface) {
  // The first value is a tunnel that moved to another interface, the empty one a tunnel that is
  // gone. Both give the same text.
  for (std::string_view now : {"utun7", ""}) {
    runner_.clear();
    if (now.empty()) {
      runner_.reply(std::string(tools::kPs), {"-axo", "comm"}, Runner::exited(0, "COMM\n/sbin/launchd\n"));
    } else {
      tunnel_on(now);
    }
    cisco_states({"Connected"});
    Result<void> result = start_anyconnect(journal_, "utun4");
    ASSERT_FALSE(result) << now;
    EXPECT_EQ(result.error().chain(), "Соединение Amnezia прервано во время подключения") << now;
    // Cisco was scripted as Connected, so no scutil call proves that the tunnel is checked first.
    EXPECT_TRUE(runner_.calls_to(tools::kScutil).empty()) << now;
  }
}

TEST_F(StartAnyconnectTest, ACancelledOperationEndsTheWait) {
  cisco_states({"Connecting"});
  auto cancel = std::make_shared<control::CancelToken>();
  const control::OperationContextGuard guard = control::enter_operation_context({cancel, std::nullopt, std::nullopt});
  // The cancel comes at about 300 ms, inside the first 500 ms pause. The token is captured by
  // value, so the thread holds its own share of it.
  std::thread canceller([cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel->cancel();
  });
  // Long enough that the time limit cannot end the wait before the cancel does.
  journal_.config.connection_timeout_seconds = 60;
  Result<void> result = start_anyconnect(journal_, "utun4");
  // Joined before the assertions, because a failed ASSERT returns at once and destroying a
  // joinable std::thread ends the program.
  canceller.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().chain(), "Операция отменена");
}

}  // namespace
}  // namespace brivel::transaction
