#pragma once
// NetworkDiagnostics: everything the system can tell about the current network and the two VPN
// connections in one record, for the command line's diagnostics and the status monitor. Reading it
// never fails as a whole: a part that cannot be read stays empty and the last failure met is kept
// in `error`. No state; any thread, bounded by the calling thread's operation context.
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "core/json_value.h"
#include "network/network_state.h"
#include "network/route.h"
#include "network/vpn_clients/vpn_catalogue.h"

namespace brivel::network {

inline constexpr std::string_view kCiscoNotFound = "Не найден";
inline constexpr std::string_view kAmneziaUnconfirmed = "AmneziaWG запущен · полный IPv4-туннель ещё не подтверждён";

struct NetworkDiagnostics {
  NetworkState path;
  std::optional<std::string> amnezia;
  bool amnezia_observed = false;  // detection worked, and the tunnel is up or AmneziaVPN does not run
  std::string anyconnect = std::string(kCiscoNotFound);
  std::vector<std::string> corporate_dns;
  bool dns_overridden = false;
  std::optional<bool> dns_via_cisco;
  std::optional<bool> public_via_cisco;
  std::optional<std::string> system_tunnel;
  std::optional<VpnClient> vpn_client;
  std::vector<std::string> direct_cisco_routes;  // ascending by bytes
  std::optional<PhysicalRoute> physical_route;
  std::optional<bool> local_dns_rules;
  std::optional<std::string> error;

  bool operator==(const NetworkDiagnostics&) const = default;
};

NetworkDiagnostics read_network_diagnostics(const config::Config& profile);
// Of the active profile; a profile that cannot be loaded gives "Проверьте профиль Brivel: {chain}".
std::expected<NetworkDiagnostics, std::string> check_profile_network();

// The JSON object; print it with json::write_sorted_pretty (keys in ascending byte order).
json::Value diagnostics_to_value(const NetworkDiagnostics& diagnostics);
json::Value vpn_client_field_to_value(const std::optional<VpnClient>& client);

}  // namespace brivel::network
