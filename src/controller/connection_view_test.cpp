/*
 * Checks both builders of ConnectionView by comparing whole views, so a field that changes by
 * mistake fails as surely as one that is not set. For status codes the start is a view full of
 * non-default values; for reports it is a typical Cisco and Amnezia session that the tests then
 * alter step by step. The later expectations in a test depend on the edits made before them.
 */
#include "controller/connection_view.h"

#include <gtest/gtest.h>

#include "network/vpn_clients/vpn_catalogue.h"

namespace brivel::controller {
namespace {

using network::Medium;
using A = AmneziaState;
using T = Tristate;
using V = VpnState;

// Dereferences without a check, so these tests need the catalogue to have this entry.
network::VpnClient cisco() { return *network::find_catalogue_client("Cisco AnyConnect"); }

// A view with every field away from its empty value, so "kept" and "reset" both show.
ConnectionView busy_view() {
  // The values follow the declaration order of ConnectionView, here and in the expected views
  // below. The two bools and the three Tristates can trade places without a compile error, so a
  // reordered struct needs these lists reread.
  return ConnectionView{network::VpnClient{"Other", {"com.other"}}, true, true, Medium::Ethernet, T::Yes, T::Yes, T::No,
                        A::NoUsableTunnel, V::Disconnecting};
}

// Read each row against busy_view(). T::No in public_via_vpn is kept by all four codes, T::Yes in
// dns_via_vpn by the two connected ones, and NoUsableTunnel by Connecting and Disconnected.
TEST(ConnectionView, ClientStatusCodesSetTheirFieldsAndKeepTheRest) {
  const struct {
    std::optional<ClientCode> code;
    ConnectionView expected;
  } cases[] = {
      {ClientCode::ConnectedWithTunnel,
       {cisco(), false, false, std::nullopt, T::Unknown, T::Yes, T::No, A::TunnelUp, V::Connected}},
      {ClientCode::Connecting,
       {std::nullopt, false, false, std::nullopt, T::Unknown, T::Unknown, T::No, A::NoUsableTunnel, V::Reasserting}},
      {ClientCode::ConnectedWithoutTunnel,
       {cisco(), false, false, std::nullopt, T::Unknown, T::Yes, T::No, A::NoUsableTunnel, V::Connected}},
      {ClientCode::Disconnected,
       {std::nullopt, false, false, std::nullopt, T::Unknown, T::Unknown, T::No, A::NoUsableTunnel, V::Disconnected}},
      {std::nullopt, ConnectionView{}},  // the check failed
  };
  for (const auto& c : cases) {
    // A new view for each row, because the call edits in place and would carry one row's result
    // into the next.
    ConnectionView view = busy_view();
    set_cisco_client_status(view, c.code);
    // The code is printed as its number; -1 marks the row without one.
    EXPECT_EQ(view, c.expected) << (c.code ? int(*c.code) : -1);
  }
}

// amnezia_observed is not set here, yet TunnelUp is expected: the interface name alone decides it.
network::NetworkDiagnostics report() {
  network::NetworkDiagnostics r;
  r.anyconnect = "Connected";
  r.amnezia = "utun4";
  r.dns_via_cisco = true;
  r.public_via_cisco = false;
  r.local_dns_rules = true;
  r.physical_route = network::PhysicalRoute{"en0", *network::parse_ipv4("192.168.1.1"), network::Medium::Wifi};
  return r;
}

TEST(ConnectionView, FromAReportWithoutAnotherTunnelFollowsCisco) {
  EXPECT_EQ(cisco_client_from_status(report()), (ConnectionView{cisco(), false, false, Medium::Wifi, T::Yes, T::Yes, T::No, A::TunnelUp, V::Connected}));

  network::NetworkDiagnostics other = report();
  // Text that is no known status gives V::Unknown and no client, while the DNS and route answers
  // are still taken from the report.
  other.anyconnect = "Whatever";
  other.amnezia.reset();
  other.amnezia_observed = true;
  other.physical_route.reset();
  other.dns_via_cisco.reset();
  other.local_dns_rules.reset();
  other.dns_overridden = true;
  EXPECT_EQ(cisco_client_from_status(other), (ConnectionView{std::nullopt, true, false, std::nullopt, T::Unknown, T::Unknown, T::No,
                                                          A::NoUsableTunnel, V::Unknown}));

  other.anyconnect = "Disconnecting";
  // Not observed and no interface: NotSeen, where the step above had NoUsableTunnel.
  other.amnezia_observed = false;
  other.physical_route = network::PhysicalRoute{"en1", *network::parse_ipv4("10.0.0.1"), network::Medium::Ethernet};
  EXPECT_EQ(cisco_client_from_status(other).vpn_state, V::Disconnecting);
  EXPECT_EQ(cisco_client_from_status(other).amnezia, A::NotSeen);
  EXPECT_EQ(cisco_client_from_status(other).physical_medium, Medium::Ethernet);
}

TEST(ConnectionView, AnotherVpnTunnelIsConnectedWhateverCiscoSays) {
  network::NetworkDiagnostics r = report();
  r.anyconnect = "Disconnected";
  r.system_tunnel = "utun7";
  r.vpn_client = network::VpnClient{"FortiClient", {"com.fortinet"}};
  r.public_via_cisco = true;
  // Without a route toward the public resolver the report's own answer counts.
  EXPECT_EQ(cisco_client_from_status(r), (ConnectionView{r.vpn_client, false, true, Medium::Wifi, T::Yes, T::Yes, T::Yes, A::TunnelUp,
                                                       V::Connected}));
  // public_via_cisco is still true, so the No expected for en0 shows that a known public route
  // overrides it.
  r.path.public_route = network::RouteSummary{"utun7", std::nullopt};
  EXPECT_EQ(cisco_client_from_status(r).public_via_vpn, T::Yes);
  r.path.public_route = network::RouteSummary{"en0", "192.168.1.1"};
  EXPECT_EQ(cisco_client_from_status(r).public_via_vpn, T::No);
  // Neither unreadable Cisco text nor a missing client entry changes Connected. The client stays
  // empty then and is not filled in with Cisco.
  r.anyconnect = "garbage";
  r.vpn_client.reset();
  EXPECT_EQ(cisco_client_from_status(r).vpn_state, V::Connected);
  EXPECT_EQ(cisco_client_from_status(r).client, std::nullopt);
}

}  // namespace
}  // namespace brivel::controller
