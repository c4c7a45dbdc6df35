#pragma once
// NetworkState: a small fingerprint of the Mac's current network (primary service, the routes of
// the default destination and of the public resolver address, the system's DNS servers). Callers
// read it before and after a long check and compare: a difference means the network changed under
// the check. Plain value; reading never fails and is bounded by the calling thread's context.
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "network/route.h"

namespace brivel::network {

// The public DNS resolver the connectivity probes also use.
using config::kPublicResolverAddress;

struct NetworkState {
  std::optional<std::string> primary_service;
  std::optional<RouteSummary> default_route;
  std::optional<RouteSummary> public_route;
  std::optional<std::vector<std::string>> dns_servers;  // absent only when the store failed

  bool operator==(const NetworkState&) const = default;
};

NetworkState read_network_state();
bool network_state_equal(const NetworkState& a, const NetworkState& b);
NetworkState clone_network_state(const NetworkState& state);
// "default — en0, шлюз 192.168.1.1" and the same for the public resolver address, one line feed between.
std::string format_route_lines(const NetworkState& state);

}  // namespace brivel::network
