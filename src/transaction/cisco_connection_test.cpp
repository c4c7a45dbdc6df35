/*
 * Drives the Cisco connection functions against a runner that answers scutil and launchctl with
 * scripted replies. SetUp scripts the service list, each test adds the states that status queries
 * return, and the recorded calls show whether a stop was sent and how.
 */
#include "transaction/cisco_connection.h"

#include <gtest/gtest.h>

#include "control/operation_context.h"
#include "transaction/switch_fixture.h"

namespace brivel::transaction {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

constexpr const char* kId = "5E1B7D3A-0C9F-4E2B-8A41-6D2F0B9C7E15";

class CiscoConnectionTest : public SwitchFixture {
 protected:
  void SetUp() override {
    SwitchFixture::SetUp();
    runner_.reply(std::string(tools::kScutil), {"--nc", "list"},
                  Runner::exited(0, std::string("Available network connection services in the current set (*=enabled):\n"
                                                "* (Connected)      ") +
                                        kId + " VPN (com.cisco.anyconnect) \"Corp VPN\"                [VPN:com.cisco.anyconnect]\n"));
  }
  // Each state answers one status query in turn; the last one is repeated, which the test of a
  // service that stays connected relies on.
  void status(std::initializer_list<const char*> states) {
    for (const char* state : states) {
      runner_.reply(std::string(tools::kScutil), {"--nc", "status", kId}, Runner::exited(0, std::string(state) + "\n"));
    }
  }
  std::size_t launchctl_runs() const { return runs_of(tools::kLaunchctl); }
};

TEST_F(CiscoConnectionTest, StopRunsAsTheUserAndWaitsForDisconnected) {
  // The first state is read before the stop; the loop reads the other two, with one pause between
  // them.
  status({"Connected", "Disconnecting", "Disconnected"});
  runner_.reply_any(std::string(tools::kLaunchctl), Runner::exited(0));
  ASSERT_TRUE(stop_anyconnect(501, kId));
  ASSERT_EQ(launchctl_runs(), 1u);
  const auto stop = runner_.calls_to(tools::kLaunchctl)[0];
  EXPECT_EQ(stop.args, (Args{"asuser", "501", "/usr/bin/sudo", "-u", "#501", "/usr/sbin/scutil", "--nc", "stop", kId}));
  EXPECT_LE(stop.limit, 12s);
}

TEST_F(CiscoConnectionTest, NothingToStop) {
  // An unlisted service returns before its state is asked, hence 0 status runs; a disconnected one
  // is asked once.
  const struct {
    const char* name;
    const char* state;
    const char* id;
    std::size_t status_runs;
  } cases[] = {
      {"unknown service", "Connected", "00000000-0000-0000-0000-000000000000", 0},
      {"already disconnected", "Disconnected", kId, 1},
  };
  for (const auto& c : cases) {
    status({c.state});
    ASSERT_TRUE(stop_anyconnect(501, c.id)) << c.name;
    EXPECT_EQ(launchctl_runs(), 0u) << c.name;
    // The extra 1 is the list query, so the second case expects two scutil runs.
    EXPECT_EQ(runner_.calls_to(tools::kScutil).size(), 1 + c.status_runs) << c.name;
    // Clearing makes the counts start again for the next case, and SetUp then scripts the list
    // reply anew.
    runner_.clear();
    SetUp();
  }
}

TEST_F(CiscoConnectionTest, DisconnectingIsWaitedForWithoutAStop) {
  status({"Disconnecting", "Disconnecting", "Disconnected"});
  ASSERT_TRUE(stop_anyconnect(501, kId));
  EXPECT_EQ(launchctl_runs(), 0u);
}

TEST_F(CiscoConnectionTest, ServiceThatStaysConnectedFailsWhenTheWaitEnds) {
  status({"Connected"});
  runner_.reply_any(std::string(tools::kLaunchctl), Runner::exited(0));
  // The wait ends at the earlier of 5 s and the operation's own deadline: here 300 ms.
  control::OperationContextGuard short_operation =
      control::enter_operation_context(control::fresh_operation_context(300ms));
  // One 200 ms pause fits into the 300 ms; the next cannot complete, and its error ends the chain
  // below.
  Result<void> stopped = stop_anyconnect(501, kId);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().chain(), "Отключение AnyConnect не подтверждено за 5 секунд: Истекло время операции");
  // Later polls still see Connected, but the stop is not repeated.
  EXPECT_EQ(launchctl_runs(), 1u);
}

TEST_F(CiscoConnectionTest, RequireConnected) {
  // One reply for each of the two checks below; Reasserting does not count as connected.
  status({"Connected", "Reasserting"});
  EXPECT_TRUE(require_cisco_connected(kId));
  Result<void> required = require_cisco_connected(kId);
  ASSERT_FALSE(required);
  EXPECT_EQ(required.error().display(),
            "Существующая сессия Cisco прервалась. Brivel не переподключает её автоматически; проверьте Cisco и повторите "
            "совместный режим");
}

}  // namespace
}  // namespace brivel::transaction
