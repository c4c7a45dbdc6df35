// Network diagnostics over the simulated Mac: the demo world against its golden text, and the
// situations that fill the other fields (Cisco down with pinned servers, another VPN tunnel, no
// AmneziaWG tunnel on a physical network).
#include <fstream>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "core/json_writer.h"
#include "network/routing_facts.h"
#include "network/testdata_path.h"
#include "network/vpn_clients/network_diagnostics.h"
#include "sim/fixture.h"
#include "sim/scenarios.h"

namespace brivel::network {
namespace {

using Texts = std::vector<std::string>;

// The service and server names match those of the simulated world, so the Cisco lookup succeeds.
// The single corporate zone is the one the fake DNS lookup expects to receive.
config::Config demo_profile() {
  config::Config profile = config::default_config();
  profile.vpn_service = std::string(sim::kCiscoServiceName);
  profile.vpn_hosts = {std::string(sim::kCiscoServer)};
  profile.corporate_resources = {"corp.example"};
  return profile;
}

// Gives each test a fresh demo world in its own simulated root, which tests then edit to reach the
// situation they need.
class DiagnosticsScenarioTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(sim::make_demo_world(mac_.root())); }
  // Puts back empty routing facts, so that functions installed by one test do not answer in the
  // next.
  void TearDown() override { install_routing_facts({}); }
  void write_hosts(std::string_view text) {
    std::filesystem::create_directories(mac_.root() / "etc");
    std::ofstream(mac_.root() / "etc/hosts", std::ios::binary) << text;
  }
  // Changes the status and removes the interface's routes together, as a real disconnect would. It
  // relies on the Cisco service being the last one in the world's list.
  void cisco_disconnected() {
    mac_.change([](sim::World& world) {
      world.vpn_services.back().status = "Disconnected";
      std::erase_if(world.routes, [](const sim::Route& route) { return route.interface == sim::kCiscoInterface; });
    });
  }
  sim::SysrootFixture mac_;
};

TEST_F(DiagnosticsScenarioTest, DemoWorldMatchesItsGoldenText) {
  const NetworkDiagnostics diagnostics = read_network_diagnostics(demo_profile());
  // The golden file ends with a newline that the writer does not add, hence the appended "\n".
  EXPECT_EQ(json::write_sorted_pretty(diagnostics_to_value(diagnostics)) + "\n", read_testdata("diagnostics_demo.json"));
}

// Covers the reasons for listing or skipping a hosts line. The first pinned entry also differs
// from the profile in letter case, which must not matter.
TEST_F(DiagnosticsScenarioTest, CiscoDownListsServersPinnedOffTheTunnel) {
  cisco_disconnected();
  // The two lines without a note are skipped for different reasons: the one starting with '#' is
  // empty once its comment is cut, and "0198.51.100.7" is rejected as an address because of its
  // leading zero.
  write_hosts(
      "127.0.0.1 localhost\n"
      "198.51.100.7   VPN.Corp.Example   # pinned by hand\n"  // host route via en0: listed
      "10.2.3.4 other.example vpn.corp.example\n"            // no row of its own: skipped
      "203.0.113.10 vpn.corp.example\n"                       // the tunnel server, via en0: listed
      "#198.51.100.8 vpn.corp.example\n"
      "0198.51.100.7 vpn.corp.example\n"
      "10.8.1.2 vpn.corp.example\n");  // on the AmneziaWG interface: skipped
  const NetworkDiagnostics diagnostics = read_network_diagnostics(demo_profile());
  EXPECT_EQ(diagnostics.anyconnect, "Disconnected");
  EXPECT_EQ(diagnostics.direct_cisco_routes, (Texts{"198.51.100.7", "203.0.113.10"}));
  // The flag is computed only while Cisco is connected, so here it must be unknown, not false.
  EXPECT_EQ(diagnostics.public_via_cisco, std::nullopt);
  EXPECT_EQ(diagnostics.error, std::nullopt);

  // A hosts file that is not a regular file is an error, not a wait.
  std::filesystem::remove(mac_.root() / "etc/hosts");
  // Opening a FIFO for reading normally blocks until a writer appears, so a plain open would hang
  // this test.
  ASSERT_EQ(::mkfifo((mac_.root() / "etc/hosts").c_str(), 0644), 0);
  const NetworkDiagnostics blocked = read_network_diagnostics(demo_profile());
  // The list is assigned only on success, so the failure leaves it empty and is visible through
  // `error` alone.
  EXPECT_TRUE(blocked.direct_cisco_routes.empty());
  ASSERT_TRUE(blocked.error);
  EXPECT_TRUE(blocked.error->starts_with("Не удалось прочитать /etc/hosts: Ожидался обычный файл")) << *blocked.error;
}

// Replaces the corporate DNS lookup with a fake and adds store entries for a second tunnel, then
// checks that its servers, interface and client name all reach the record.
TEST_F(DiagnosticsScenarioTest, AnotherTunnelWithCorporateDnsIsNamed) {
  cisco_disconnected();
  write_hosts("127.0.0.1 localhost\n");
  RoutingFacts facts;
  // The expectations inside the fake check what read_other_tunnel passes on: the profile's zones,
  // and the AmneziaWG interface as the one to ignore.
  facts.corporate_dns = [](const std::vector<std::string>& zones,
                           std::optional<std::string_view> ignored) -> Result<std::optional<CorporateNetwork>> {
    EXPECT_EQ(zones, Texts{"corp.example"});
    EXPECT_EQ(ignored, "utun4");
    return CorporateNetwork{"utun7", {"10.30.0.53"}};
  };
  install_routing_facts(facts);
  // This entry ties the service to utun7, which is how identify_vpn_client gets from an interface
  // to a service id.
  ASSERT_TRUE(sim::put_store_value("State:/Network/Service/7A7A7A7A-0000-4000-8000-000000000007/IPv4",
                                   plist::Dictionary{{"InterfaceName", "utun7"}}));
  // The provider id is the catalogue's "com.wireguard.macos" followed by a dot and a suffix, so it
  // matches by dotted prefix, not by equality.
  ASSERT_TRUE(sim::put_store_value("Setup:/Network/Service/7A7A7A7A-0000-4000-8000-000000000007/VPN",
                                   plist::Dictionary{{"ProviderBundleIdentifier", "com.wireguard.macos.network-extension"}}));
  const NetworkDiagnostics diagnostics = read_network_diagnostics(demo_profile());
  EXPECT_EQ(diagnostics.corporate_dns, Texts{"10.30.0.53"});
  EXPECT_EQ(diagnostics.system_tunnel, "utun7");
  EXPECT_EQ(diagnostics.vpn_client, (VpnClient{"WireGuard", {"com.wireguard.macos"}}));

  // The Cisco lookup's failure is cleared by the other tunnel when AmneziaWG's state is known.
  config::Config missing = demo_profile();
  // No service has this name, so the lookup fails and `anyconnect` keeps its default, which still
  // lets the search for another tunnel run.
  missing.vpn_service = "Nope";
  const NetworkDiagnostics cleared = read_network_diagnostics(missing);
  EXPECT_EQ(cleared.anyconnect, "Не найден");
  EXPECT_EQ(cleared.error, std::nullopt);
  EXPECT_EQ(cleared.system_tunnel, "utun7");
}

TEST_F(DiagnosticsScenarioTest, WithoutTheTunnelThePhysicalRouteAndLocalRulesAreRead) {
  // The process and its routes must both go. Removing only one would describe a different state,
  // as the second half of this test shows.
  mac_.change([](sim::World& world) {
    std::erase(world.processes, std::string(sim::kAmneziaProcess));
    std::erase_if(world.routes, [](const sim::Route& route) { return route.interface == sim::kAmneziaInterface; });
  });
  RoutingFacts facts;
  // The fake answer true differs from the field's empty default, so the check below proves that
  // the lookup was really made.
  facts.local_dns_rules = [] { return Result<bool>(true); };
  install_routing_facts(facts);
  const NetworkDiagnostics diagnostics = read_network_diagnostics(demo_profile());
  EXPECT_TRUE(diagnostics.amnezia_observed);
  EXPECT_EQ(diagnostics.amnezia, std::nullopt);
  ASSERT_TRUE(diagnostics.physical_route);
  EXPECT_EQ(diagnostics.physical_route->interface, "en0");
  EXPECT_EQ(diagnostics.physical_route->gateway.to_string(), "192.168.1.1");
  EXPECT_EQ(diagnostics.physical_route->medium, Medium::Wifi);
  EXPECT_EQ(diagnostics.local_dns_rules, true);
  EXPECT_EQ(diagnostics.public_via_cisco, false);  // the public route is on en0 now

  // The process without its routes: not confirmed, so neither is read.
  mac_.change([](sim::World& world) { world.processes.emplace_back(sim::kAmneziaProcess); });
  // The rules lookup installed above would still answer true, so an empty `local_dns_rules` shows
  // that it was not asked.
  const NetworkDiagnostics unconfirmed = read_network_diagnostics(demo_profile());
  EXPECT_FALSE(unconfirmed.amnezia_observed);
  EXPECT_EQ(unconfirmed.error, std::string(kAmneziaUnconfirmed));
  EXPECT_EQ(unconfirmed.physical_route, std::nullopt);
  EXPECT_EQ(unconfirmed.local_dns_rules, std::nullopt);
}

// Moves one half of the IPv4 space to the Cisco interface. The public route then matches Cisco's
// InterfaceName, and AmneziaWG no longer has a full tunnel to confirm.
TEST_F(DiagnosticsScenarioTest, PublicRouteThroughCiscoIsSeen) {
  mac_.change([](sim::World& world) {
    for (sim::Route& route : world.routes) {
      if (route.destination == "0.0.0.0/1") route.interface = std::string(sim::kCiscoInterface);
    }
  });
  const NetworkDiagnostics diagnostics = read_network_diagnostics(demo_profile());
  EXPECT_EQ(diagnostics.public_via_cisco, true);
  EXPECT_EQ(diagnostics.amnezia, std::nullopt);
}

}  // namespace
}  // namespace brivel::network
