/*
 * Fills ConnectionView along two paths. A status code edits an existing view, keeping some fields
 * and resetting those it cannot vouch for; a full diagnostics report builds a new view from the
 * empty defaults. On the report path a tunnel of another VPN is handled first and returns early,
 * so Cisco's own state text counts just when there is no such tunnel.
 */
#include "controller/connection_view.h"

#include "network/cisco_service.h"

namespace brivel::controller {
namespace {

constexpr std::string_view kCiscoClientName = "Cisco AnyConnect";

// Keeps "not measured" apart from "no": an empty optional gives Unknown, false gives No.
Tristate three_valued(std::optional<bool> value) {
  if (!value) return Tristate::Unknown;
  return *value ? Tristate::Yes : Tristate::No;
}

// Text that the parser rejects ends as Unknown and not as Disconnected; tray_state_of treats the
// two differently.
VpnState vpn_state_of(std::string_view anyconnect) {
  Result<network::CiscoStatus> status = network::parse_nc_status(anyconnect);
  if (!status) return VpnState::Unknown;
  switch (*status) {
    case network::CiscoStatus::Connected: return VpnState::Connected;
    case network::CiscoStatus::Disconnected: return VpnState::Disconnected;
    case network::CiscoStatus::Connecting: return VpnState::Connecting;
    case network::CiscoStatus::Reasserting: return VpnState::Reasserting;
    case network::CiscoStatus::Disconnecting: return VpnState::Disconnecting;
  }
  return VpnState::Unknown;
}

}  // namespace

// No code touches public_via_vpn. The two connected codes also keep dns_via_vpn, and Connecting
// and Disconnected keep amnezia. A missing code clears the whole view.
void set_cisco_client_status(ConnectionView& view, std::optional<ClientCode> code) {
  if (!code) {
    view = ConnectionView{};
    return;
  }
  // A code says nothing about these four, so values from an earlier report must not linger.
  view.dns_overridden = false;
  view.system_tunnel = false;
  view.physical_medium.reset();
  view.local_dns_rules = Tristate::Unknown;
  switch (*code) {
    case ClientCode::ConnectedWithTunnel:
      view.client = network::find_catalogue_client(kCiscoClientName);
      view.amnezia = AmneziaState::TunnelUp;
      view.vpn_state = VpnState::Connected;
      return;
    case ClientCode::Connecting:
      view.client.reset();
      // This code is shown as Reasserting; in this file VpnState::Connecting comes from the
      // report's text alone.
      view.vpn_state = VpnState::Reasserting;
      view.dns_via_vpn = Tristate::Unknown;
      return;
    case ClientCode::ConnectedWithoutTunnel:
      view.client = network::find_catalogue_client(kCiscoClientName);
      view.amnezia = AmneziaState::NoUsableTunnel;
      view.vpn_state = VpnState::Connected;
      return;
    case ClientCode::Disconnected:
      view.client.reset();
      view.vpn_state = VpnState::Disconnected;
      view.dns_via_vpn = Tristate::Unknown;
      return;
  }
  // A value outside the enumerators is treated like a failed check.
  view = ConnectionView{};
}

ConnectionView cisco_client_from_status(const network::NetworkDiagnostics& report) {
  ConnectionView view;
  view.dns_overridden = report.dns_overridden;
  view.system_tunnel = report.system_tunnel.has_value();
  view.local_dns_rules = three_valued(report.local_dns_rules);
  if (report.physical_route) view.physical_medium = report.physical_route->medium;
  // A known tunnel interface is enough, even with amnezia_observed false. With neither, the
  // default NotSeen stays.
  if (report.amnezia) {
    view.amnezia = AmneziaState::TunnelUp;
  } else if (report.amnezia_observed) {
    view.amnezia = AmneziaState::NoUsableTunnel;
  }
  if (report.system_tunnel) {
    // Another VPN carries the traffic, whatever Cisco's own state says.
    view.vpn_state = VpnState::Connected;
    view.client = report.vpn_client;
    view.dns_via_vpn = Tristate::Yes;
    // With system_tunnel "utun7", a public route through utun7 gives Yes and one through en0 gives
    // No.
    if (report.path.public_route) {
      view.public_via_vpn = report.path.public_route->interface == *report.system_tunnel ? Tristate::Yes : Tristate::No;
    } else {
      view.public_via_vpn = three_valued(report.public_via_cisco);
    }
    return view;
  }
  view.vpn_state = vpn_state_of(report.anyconnect);
  if (view.vpn_state == VpnState::Connected) view.client = network::find_catalogue_client(kCiscoClientName);
  view.dns_via_vpn = three_valued(report.dns_via_cisco);
  view.public_via_vpn = three_valued(report.public_via_cisco);
  return view;
}

}  // namespace brivel::controller
