// The network layer over the simulated Mac: real processes, real dig, macOS-format text.
#include <fmt/core.h>
#include <gtest/gtest.h>

#include "network/cisco_service.h"
#include "network/dns_lookup.h"
#include "network/network_state.h"
#include "network/route.h"
#include "sim/dns_responder.h"
#include "sim/fixture.h"
#include "sim/scenarios.h"

namespace brivel::sim {
namespace {

using network::RouteInfo;
using network::RouteSummary;
using Texts = std::vector<std::string>;

// GoogleTest builds a new fixture object for each test, so every test starts with its own mac_ and
// no change to the world carries over.
class NetworkScenarioTest : public ::testing::Test {
 protected:
  // The fatal assertion needs a function returning void, and a failure leaves only this helper,
  // not the test that called it.
  void demo() { ASSERT_TRUE(make_demo_world(mac_.root())); }
  SysrootFixture mac_;
};

TEST_F(NetworkScenarioTest, DemoWorldGivesTheNetworkState) {
  demo();
  const network::NetworkState state = network::read_network_state();
  EXPECT_EQ(state, (network::NetworkState{std::string(kWifiServiceId), RouteSummary{"en0", std::string(kWifiGateway)},
                                          RouteSummary{"utun4", std::string(kAmneziaAddress)}, Texts{"192.168.1.1"}}));
  EXPECT_EQ(network::format_route_lines(state), "default — en0, шлюз 192.168.1.1\n1.1.1.1 — utun4, шлюз 10.8.1.2");
  // Pins the cost as well as the answer: one read of the state runs route twice, matching the two
  // routes it summarises.
  EXPECT_EQ(mac_.world().calls_to("/sbin/route").size(), 2u);
}

TEST_F(NetworkScenarioTest, DefaultGatewayIsTheWifiRouter) {
  demo();
  Result<network::DefaultGateway> gateway = network::default_gateway();
  ASSERT_TRUE(gateway) << gateway.error().chain();
  EXPECT_EQ(gateway->gateway, "192.168.1.1");
  EXPECT_EQ(gateway->interface, "en0");

  // A tunnel that takes the default route itself leaves no physical gateway.
  mac_.change([](World& world) {
    // Assigning through the reference replaces the Wi-Fi row in place, so the table still has a
    // single default row. Pushing a second one would exercise the ambiguous case of
    // DuplicateDefaultRowsAreReportedNotGuessed instead.
    for (Route& route : world.routes) {
      if (route.destination == "default" && route.flags == "UGScg") route = Route{"default", "10.8.1.2", "UGSc", "utun4", ""};
    }
  });
  EXPECT_EQ(network::default_gateway().error().display(),
            "Маршрут по умолчанию не ведёт в Wi-Fi/Ethernet. Сначала подключите обычную сеть");
}

TEST_F(NetworkScenarioTest, RouteToReadsOwnRowsAndFallsBackToTheKernelsChoice) {
  demo();
  Result<RouteInfo> endpoint = network::route_to(kAmneziaEndpoint);
  ASSERT_TRUE(endpoint) << endpoint.error().chain();
  EXPECT_EQ(*endpoint, (RouteInfo{std::string(kAmneziaEndpoint), "en0", {"GATEWAY", "HOST", "STATIC"}, "192.168.1.1"}));
  // The row already leads to the wanted gateway through the wanted interface, so there is nothing
  // to pin.
  EXPECT_EQ(network::check_existing_host_route(*endpoint, kAmneziaEndpoint, "192.168.1.1", "en0"),
            network::HostRouteDecision::Keep);

  // Together the two halves cover all of IPv4, and each is more specific than default, so the
  // tunnel takes the traffic while the Wi-Fi default row remains. The spelling is the shortened
  // one of the BSD routing table.
  for (std::string half : {"0/1", "128.0/1"}) {
    Result<RouteInfo> row = network::route_to(half);
    ASSERT_TRUE(row) << half;
    EXPECT_EQ(row->interface, "utun4") << half;
  }

  // No row of its own: the kernel's answer through the low half route, which route calls "default".
  Result<RouteInfo> public_route = network::route_to("8.8.8.8");
  ASSERT_TRUE(public_route) << public_route.error().chain();
  EXPECT_EQ(*public_route, (RouteInfo{"default", "utun4", {"UP", "GATEWAY", "DONE", "STATIC", "PRCLONING"}, "10.8.1.2"}));
  EXPECT_EQ(network::check_existing_host_route(*public_route, "8.8.8.8", "192.168.1.1", "en0"), network::HostRouteDecision::Pin);
}

TEST_F(NetworkScenarioTest, DuplicateDefaultRowsAreReportedNotGuessed) {
  mac_.change([](World& world) {
    add_wifi(world);
    // This row joins the default row of add_wifi. With two candidates route_to must fail rather
    // than take the first.
    world.routes.push_back(Route{"default", "10.8.1.2", "UGSc", "utun4", ""});
  });
  EXPECT_EQ(network::route_to("default").error().display(),
            "Не удалось однозначно определить маршрут default; журнал сохранён");
}

TEST_F(NetworkScenarioTest, DigAsksTheLoopbackResponderOnly) {
  demo();
  // The repeated and unordered addresses are deliberate: .16, .15, .16 must come back as .15, .16,
  // sorted and without the duplicate.
  TestDnsResponder responder({{"intranet.corp.example", {"10.20.1.16", "10.20.1.15", "10.20.1.16"}},
                              {"loop.corp.example", {"127.0.0.1"}}});
  ASSERT_NE(responder.port(), 0);
  Result<Texts> found = network::resolve_with_dig("intranet.corp.example", "127.0.0.1", responder.port());
  ASSERT_TRUE(found) << found.error().chain();
  EXPECT_EQ(*found, (Texts{"10.20.1.15", "10.20.1.16"}));

  EXPECT_EQ(network::resolve_with_dig("loop.corp.example", "127.0.0.1", responder.port()).error().chain(),
            fmt::format("DNS 127.0.0.1:{} не вернул IPv4 для loop.corp.example", responder.port()));
  EXPECT_EQ(network::resolve_with_dig("missing.corp.example", "127.0.0.1", responder.port()).error().display(),
            fmt::format("DNS 127.0.0.1:{} не вернул IPv4 для missing.corp.example", responder.port()));
  // Taken after the three loopback lookups, so an equal count at the end proves that the corporate
  // lookup sent the responder nothing.
  const int asked = responder.queries();

  // A corporate server is never really asked: the simulated dig times out as with no answer.
  Result<Texts> corporate = network::resolve_with_dig("intranet.corp.example", "10.20.0.53", 53);
  ASSERT_FALSE(corporate);
  EXPECT_EQ(corporate.error().chain(),
            "Не удалось разрешить intranet.corp.example через DNS 10.20.0.53:53: /usr/bin/dig (exit status: 9): "
            ";; communications error to 10.20.0.53#53: timed out\n;; communications error to 10.20.0.53#53: timed out\n"
            ";; no servers could be reached");
  EXPECT_EQ(responder.queries(), asked);
  // Three loopback lookups and one corporate lookup: each runs dig once, and the one that times
  // out is recorded too.
  EXPECT_EQ(mac_.world().calls_to("/usr/bin/dig").size(), 4u);
}

TEST_F(NetworkScenarioTest, DigAnswersFromTheWorldsTableForTheServersItNames) {
  demo();
  mac_.change([](sim::World& world) {
    // The first name is stored with capitals and a final dot but asked for in lower case without
    // it, so the match must ignore both. No responder is started in this test; the answers come
    // from the table alone.
    world.dns_server_answers = {{"10.20.0.54", 53, "Intranet.Corp.Example.", {"10.20.1.15", "10.20.1.16"}},
                                {"127.0.0.1", 15455, "vpn.corp.example", {"198.51.100.7"}}};
  });
  EXPECT_EQ(network::resolve_with_dig("intranet.corp.example", "10.20.0.54", 53), (Texts{"10.20.1.15", "10.20.1.16"}));
  EXPECT_EQ(network::resolve_with_dig("vpn.corp.example", "127.0.0.1", 15455), Texts{"198.51.100.7"});
  // A name the server lacks gives no address; another port or server is not the table's.
  EXPECT_EQ(network::resolve_with_dig("wiki.corp.example", "10.20.0.54", 53).error().chain(),
            "DNS 10.20.0.54:53 не вернул IPv4 для wiki.corp.example");
  EXPECT_EQ(network::resolve_with_dig("intranet.corp.example", "10.20.0.53", 53).error().sentences().back(),
            "/usr/bin/dig (exit status: 9): ;; communications error to 10.20.0.53#53: timed out\n;; communications error to 10.20.0.53#53: timed "
            "out\n;; no servers could be reached");
}

TEST_F(NetworkScenarioTest, ConnectedCiscoServiceGivesItsSession) {
  demo();
  config::Config profile = config::default_config();
  Result<std::optional<settings::Service>> found = network::find_cisco_service(profile);
  ASSERT_TRUE(found) << found.error().chain();
  // The Result tells whether the search worked and the optional whether it found a service; both
  // must hold before **found is read.
  ASSERT_TRUE(*found);
  EXPECT_EQ(**found, (settings::Service{std::string(kCiscoServiceId), std::string(kCiscoServiceName)}));
  EXPECT_TRUE(network::check_cisco_server_listed({"vpn.corp.example"}, kCiscoServiceId));
  EXPECT_EQ(network::read_cisco_session(**found),
            (network::CiscoSession{std::string(kCiscoServiceId), "787654321", "utun5", {"10.20.0.53", "10.20.0.54"}, false}));

  // Relies on the Cisco service being first in the demo world, since the status is read back by
  // kCiscoServiceId. Only the status changes, yet the session disappears: a service that is
  // reasserting has none to offer.
  mac_.change([](World& world) { world.vpn_services.front().status = "Reasserting"; });
  EXPECT_EQ(network::parse_nc_status(*network::nc_status(kCiscoServiceId)), network::CiscoStatus::Reasserting);
  EXPECT_EQ(network::read_cisco_session(**found), std::nullopt);

  profile.vpn_service = "Other VPN";
  // A service named in the profile but absent from the Mac is an error, not an empty optional.
  EXPECT_EQ(network::find_cisco_service(profile).error().display(),
            "Подключение Cisco из профиля не найдено. Проверьте его имя или UUID в настройках");
}

TEST_F(NetworkScenarioTest, FlushRunsBothProgramsInOrder) {
  demo();
  // Drops whatever was recorded earlier, so the indexes below count from the flush itself.
  mac_.clear_calls();
  ASSERT_TRUE(network::flush_dns_cache());
  const World world = mac_.world();
  // Fatal, because the next lines index calls and would read past its end if a program had not
  // run.
  ASSERT_EQ(world.calls.size(), 2u);
  EXPECT_EQ(world.calls[0], (Call{"/usr/bin/dscacheutil", {"-flushcache"}}));
  EXPECT_EQ(world.calls[1], (Call{"/usr/bin/killall", {"-HUP", "mDNSResponder"}}));
}

}  // namespace
}  // namespace brivel::sim
