#pragma once
// The profile's Cisco AnyConnect / Secure Client service as the system's VPN services list it:
// finding it, its state, its server check, its DNS servers and a connected session. No state; any
// thread, bounded by the calling thread's operation context.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "core/error.h"
#include "settings/model/service.h"

namespace brivel::network {

enum class CiscoStatus { Connected, Disconnected, Connecting, Reasserting, Disconnecting };

struct CiscoSession {
  std::string service_id;
  std::string connect_time;  // "ConnectTime" as printed
  std::string interface;     // the tunnel's utun interface
  std::vector<std::string> dns_servers;
  bool verify_routes = false;  // set only by the corporate checks

  bool operator==(const CiscoSession&) const = default;
};

// The Cisco services of "scutil --nc list" output, in line order.
std::vector<settings::Service> parse_nc_list(std::string_view output);
// The one Cisco service the profile means; none when the Mac has none and the profile names none.
Result<std::optional<settings::Service>> find_cisco_service(const config::Config& profile);

Result<std::string> nc_status(std::string_view service_id);
Result<CiscoStatus> parse_nc_status(std::string_view text);

// The host of a "RemoteAddress" value: leading "https://" removed, up to the first ":" or "/".
std::string_view remote_address_host(std::string_view remote_address);
// The service's server must be one of the profile's VPN hosts (ASCII case ignored).
Result<void> check_cisco_server_listed(const std::vector<std::string>& vpn_hosts, std::string_view service_id);

// The IPv4 DNS servers the connection installed, in stored order; never empty.
Result<std::vector<std::string>> read_cisco_dns_servers(std::string_view service_id);

// The service's session when it is connected; never an error.
std::optional<CiscoSession> read_cisco_session(const settings::Service& service);

}  // namespace brivel::network
