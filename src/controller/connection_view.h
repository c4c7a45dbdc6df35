#pragma once
// ConnectionView: the controller's summary of the VPN connection and the Amnezia tunnel for the
// menu-bar item, the tooltip and the page, with its two builders. Plain value; the controller
// keeps the only one, on the main thread.
#include <optional>

#include "network/medium.h"
#include "network/vpn_clients/network_diagnostics.h"
#include "network/vpn_clients/vpn_catalogue.h"
#include "controller/controller_states.h"

namespace brivel::controller {

struct ConnectionView {
  std::optional<network::VpnClient> client;
  bool dns_overridden = false;
  bool system_tunnel = false;
  std::optional<network::Medium> physical_medium;  // none when no physical route is known
  Tristate local_dns_rules = Tristate::Unknown;
  Tristate dns_via_vpn = Tristate::Unknown;
  Tristate public_via_vpn = Tristate::Unknown;
  AmneziaState amnezia = AmneziaState::NotSeen;
  VpnState vpn_state = VpnState::Unknown;

  bool operator==(const ConnectionView&) const = default;
};

// What the joint-session monitor found; none when its check failed.
void set_cisco_client_status(ConnectionView& view, std::optional<ClientCode> code);

ConnectionView cisco_client_from_status(const network::NetworkDiagnostics& report);

}  // namespace brivel::controller
