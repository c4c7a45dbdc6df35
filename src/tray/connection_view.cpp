/*
 * Builds the connection summary in two ways: from a full network report, or by patching an
 * existing view with a single monitor code. The report path starts from a fresh view and lets
 * another VPN's system tunnel override Cisco's own state. The code path changes the caller's view
 * in place, so what it does not assign keeps its last value.
 */
#include "tray/connection_view.h"

#include "network/cisco_service.h"

namespace brivel::tray {
namespace {

constexpr std::string_view kCiscoClientName = "Cisco AnyConnect";

// An absent value becomes kUnknown, so "not measured" stays distinct from a measured "no".
std::uint8_t three_valued(std::optional<bool> value) {
  if (!value) return kUnknown;
  return *value ? 1 : 0;
}

// Text that does not parse gives 0, the view's unknown state.
std::uint8_t vpn_state_of(std::string_view anyconnect) {
  Result<network::CiscoStatus> status = network::parse_nc_status(anyconnect);
  if (!status) return 0;
  switch (*status) {
    case network::CiscoStatus::Connected: return 1;
    case network::CiscoStatus::Disconnected: return 2;
    case network::CiscoStatus::Connecting: return 3;
    case network::CiscoStatus::Reasserting: return 4;
    case network::CiscoStatus::Disconnecting: return 5;
  }
  return 0;
}

}  // namespace

// The code says nothing about the physical route or local DNS rules, so those go back to unknown
// for every code. Codes 1 and 3 leave the amnezia field alone; codes from 4 up clear the whole
// view.
void set_cisco_client_status(ConnectionView& view, std::uint8_t code) {
  view.dns_overridden = false;
  view.system_tunnel = false;
  view.physical_medium = kUnknown;
  view.local_dns_rules = kUnknown;
  switch (code) {
    case 0:
      view.client = network::find_catalogue_client(kCiscoClientName);
      view.amnezia = 1;
      view.vpn_state = 1;
      return;
    case 1:
      view.client.reset();
      view.vpn_state = 4;
      view.dns_via_vpn = kUnknown;
      return;
    case 2:
      view.client = network::find_catalogue_client(kCiscoClientName);
      view.amnezia = 2;
      view.vpn_state = 1;
      return;
    case 3:
      view.client.reset();
      view.vpn_state = 2;
      view.dns_via_vpn = kUnknown;
      return;
    default:
      view = ConnectionView{};
      return;
  }
}

ConnectionView cisco_client_from_status(const network::NetworkDiagnostics& report) {
  ConnectionView view;
  view.dns_overridden = report.dns_overridden;
  view.system_tunnel = report.system_tunnel.has_value();
  view.local_dns_rules = three_valued(report.local_dns_rules);
  // Without a physical route the field keeps its default, kUnknown.
  if (report.physical_route) view.physical_medium = report.physical_route->medium == network::Medium::Ethernet ? 1 : 0;
  if (report.amnezia) {
    view.amnezia = 1;
  } else if (report.amnezia_observed) {
    view.amnezia = 2;
  }
  if (report.system_tunnel) {
    // Another VPN carries the traffic, whatever Cisco's own state says.
    view.vpn_state = 1;
    view.client = report.vpn_client;
    view.dns_via_vpn = 1;
    if (report.path.public_route) {
      // A known public route decides by interface name: a route on the tunnel's own interface
      // gives 1, another interface gives 0.
      view.public_via_vpn = report.path.public_route->interface == *report.system_tunnel ? 1 : 0;
    } else {
      view.public_via_vpn = three_valued(report.public_via_cisco);
    }
    return view;
  }
  view.vpn_state = vpn_state_of(report.anyconnect);
  // The client is named only while Cisco is connected; in other states it stays empty.
  if (view.vpn_state == 1) view.client = network::find_catalogue_client(kCiscoClientName);
  view.dns_via_vpn = three_valued(report.dns_via_cisco);
  view.public_via_vpn = three_valued(report.public_via_cisco);
  return view;
}

}  // namespace brivel::tray
