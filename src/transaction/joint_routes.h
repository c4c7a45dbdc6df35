#pragma once
// The routing core of the joint mode: with the AmneziaWG full tunnel up and a switch journal open,
// pins the tunnel's servers and the Cisco gateways to the physical network, admits them and the
// corporate DNS servers in AmneziaVPN's pf tables, brings the Cisco connection up, proves that the
// corporate DNS servers and resources go through Cisco, releases the corporate names from
// "/etc/hosts", and checks at the end that nothing moved meanwhile. Every change goes through a
// journaled step; nothing is undone here (the caller rolls the journal back on failure).
// Runs on the helper's operation thread under the operation lock and the watched operation context.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "settings/model/journal.h"
#include "transaction/hosts_text.h"

namespace brivel::transaction {

// What the joint mode needs from the routing service above this library; filled in once at start-up
// by the layer that registers the joint modes.
struct JointPorts {
  // The IPv4 addresses of a Cisco server name, past the tunnel.
  std::function<Result<std::vector<std::string>>(std::string_view host)> resolve_cisco_server;
  // The connected gateway's IPv4 address from the Cisco service's "scutil --nc status" text.
  std::function<Result<std::string>(std::string_view nc_status_text)> connected_server_ipv4;
  // Waits until the routing service has confirmed the direct zones after the change.
  std::function<Result<void>()> wait_direct_zones_confirmed;
};

// VPN host name -> its IPv4 texts, in the profile's names' order of resolution.
using VpnHostMap = PinnedHosts;

inline constexpr std::string_view kCiscoBundleId = "com.cisco.anyconnect";

// Requires: the caller holds the operation lock and has written `journal`. Sets `watch_cisco` once
// the Cisco connection is up.
Result<void> apply_together_routes(const std::filesystem::path& folder, settings::Journal& journal,
                                   const VpnHostMap& vpn_hosts, std::string_view amnezia_interface,
                                   const std::shared_ptr<std::atomic<bool>>& watch_cisco, const JointPorts& ports);

// Starts the journal's Cisco service in the user's session when it is down and waits, within the
// profile's connection time, until it reports Connected while the tunnel stays on `amnezia_interface`.
Result<void> start_anyconnect(const settings::Journal& journal, std::string_view amnezia_interface);

}  // namespace brivel::transaction
