// A Cisco service driven through scutil --nc start and stop, read back by the product's own code.
#include "sim/vpn_connection.h"

#include <gtest/gtest.h>

#include "control/tool_runner.h"
#include "network/cisco_service.h"
#include "network/route.h"
#include "sim/fixture.h"
#include "sim/scenarios.h"

namespace brivel::sim {
namespace {

using namespace std::chrono_literals;
using network::CiscoStatus;

// Gives each test Wi-Fi and one disconnected Cisco service, added last because the tests reach it
// as vpn_services.back().
class VpnConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mac_.change([](World& world) {
      add_wifi(world);
      add_cisco_disconnected(world);
      // Long enough that only fast_forward() ends a transition: no test waits on the clock.
      world.vpn_services.back().connect_ms = 600'000;
      world.vpn_services.back().disconnect_ms = 600'000;
    });
    ASSERT_TRUE(publish_wifi_store());
  }
  // Returns -1 when the tool could not be run, a value no exit status has.
  int nc(std::string_view verb, std::string_view id = kCiscoServiceId) {
    Result<control::ToolOutput> output = control::run_tool("/usr/sbin/scutil", {"--nc", std::string(verb), std::string(id)}, 10s);
    // The two sides must agree: silence for the known service, some text for another id.
    EXPECT_TRUE(output && output->out.empty() == (id == kCiscoServiceId)) << (output ? output->out : output.error().chain());
    return output ? WEXITSTATUS(output->status) : -1;
  }
  // A failed read or parse is recorded and then counted as Disconnected, so the test can go on.
  CiscoStatus status() {
    Result<std::string> text = network::nc_status(kCiscoServiceId);
    EXPECT_TRUE(text);
    Result<CiscoStatus> parsed = network::parse_nc_status(text ? *text : "");
    EXPECT_TRUE(parsed) << (text ? *text : "");
    return parsed.value_or(CiscoStatus::Disconnected);
  }
  // The world-set delay has passed.
  void fast_forward() {
    // Only makes the transition due, since no current time is below 0. The next fake program run
    // carries it out, which is why the tests call status() first afterwards.
    mac_.change([](World& world) { world.vpn_services.back().next_at_ms = 0; });
  }
  std::optional<network::CiscoSession> session() {
    return network::read_cisco_session(settings::Service{std::string(kCiscoServiceId), std::string(kCiscoServiceName)});
  }
  SysrootFixture mac_;
};

TEST_F(VpnConnectionTest, StartConnectsAndStopDisconnects) {
  EXPECT_EQ(session(), std::nullopt);
  ASSERT_EQ(nc("start"), 0);
  EXPECT_EQ(status(), CiscoStatus::Connecting);
  EXPECT_EQ(nc("start"), 0);  // already under way: nothing changes
  EXPECT_EQ(status(), CiscoStatus::Connecting);
  fast_forward();
  EXPECT_EQ(status(), CiscoStatus::Connected);

  std::optional<network::CiscoSession> up = session();
  ASSERT_TRUE(up);
  EXPECT_EQ(up->interface, "utun5");
  EXPECT_EQ(up->dns_servers, (std::vector<std::string>{"10.20.0.53", "10.20.0.54"}));
  // The address lies in the tunnel's networks, so the routes added by connect() must win over the
  // default one.
  Result<network::RouteInfo> corporate = network::route_get("10.20.1.15");
  ASSERT_TRUE(corporate) << corporate.error().chain();
  EXPECT_EQ(corporate->interface, "utun5");

  ASSERT_EQ(nc("stop"), 0);
  EXPECT_EQ(status(), CiscoStatus::Disconnecting);
  fast_forward();
  EXPECT_EQ(status(), CiscoStatus::Disconnected);
  EXPECT_EQ(session(), std::nullopt);
  Result<network::RouteInfo> after = network::route_get("10.20.1.15");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->interface, "en0");  // back to the default route
  const World world = mac_.world();
  // Looks at the world itself, since route_get() asks about a single address and would miss other
  // routes left on the tunnel.
  EXPECT_TRUE(std::none_of(world.routes.begin(), world.routes.end(), [](const Route& r) { return r.interface == "utun5"; }));
  EXPECT_EQ(nc("stop"), 0);  // already disconnected
}

TEST_F(VpnConnectionTest, AFailedStartFallsBackToDisconnected) {
  // Set before the start, because nc_start() chooses the next status when it is called.
  mac_.change([](World& world) { world.vpn_services.back().connect_fails = true; });
  ASSERT_EQ(nc("start"), 0);
  EXPECT_EQ(status(), CiscoStatus::Connecting);
  fast_forward();
  // disconnect() finds no interface here, so it only resets the status.
  EXPECT_EQ(status(), CiscoStatus::Disconnected);
  EXPECT_EQ(session(), std::nullopt);
}

TEST_F(VpnConnectionTest, UnknownServiceAndForms) {
  // nc() also checks that text was printed for the unknown id, beside the exit status of 1.
  EXPECT_EQ(nc("start", "00000000-0000-0000-0000-000000000000"), 1);
  EXPECT_EQ(nc("stop", "00000000-0000-0000-0000-000000000000"), 1);
  // Run directly because nc() takes no extra arguments. The id is a known one, so the 64 comes
  // from the form: the added arguments are refused rather than ignored.
  Result<control::ToolOutput> extra =
      control::run_tool("/usr/sbin/scutil", {"--nc", "start", std::string(kCiscoServiceId), "--user", "u"}, 10s);
  ASSERT_TRUE(extra);
  EXPECT_EQ(WEXITSTATUS(extra->status), 64);
}

}  // namespace
}  // namespace brivel::sim
