#pragma once
// ConnectionView: the controller's summary of the VPN connection and the Amnezia tunnel for the
// menu-bar item, the tooltip and the page, with its two builders. Plain value; the controller
// keeps the only one, on the main thread.
#include <cstdint>
#include <optional>

#include "network/vpn_clients/network_diagnostics.h"
#include "network/vpn_clients/vpn_catalogue.h"

namespace brivel::tray {

// Three-valued fields: 0 no, 1 yes, 2 unknown.
inline constexpr std::uint8_t kUnknown = 2;

struct ConnectionView {
  std::optional<network::VpnClient> client;
  bool dns_overridden = false;
  bool system_tunnel = false;
  std::uint8_t physical_medium = kUnknown;  // 0 Wi-Fi, 1 Ethernet, 2 no physical route
  std::uint8_t local_dns_rules = kUnknown;
  std::uint8_t dns_via_vpn = kUnknown;
  std::uint8_t public_via_vpn = kUnknown;
  std::uint8_t amnezia = 0;    // 0 not seen, 1 tunnel up, 2 AmneziaVPN without a usable tunnel
  std::uint8_t vpn_state = 0;  // 0 unknown, 1 connected, 2 disconnected, 3 connecting, 4 reasserting, 5 disconnecting

  bool operator==(const ConnectionView&) const = default;
};

// Codes of the joint-session monitor: 0 Cisco connected with the AmneziaWG tunnel, 1 connecting or
// reasserting, 2 connected without the tunnel, 3 disconnected or not listed, 4 and above the check
// failed.
void set_cisco_client_status(ConnectionView& view, std::uint8_t code);

ConnectionView cisco_client_from_status(const network::NetworkDiagnostics& report);

}  // namespace brivel::tray
