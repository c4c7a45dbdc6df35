/*
 * Gathers the network snapshot from two dynamic store keys and two route lookups, and prints its
 * routes for the user. Each part is read independently, so a failure leaves that part absent and
 * the others are still filled in.
 */
#include "network/network_state.h"

#include <fmt/core.h>

#include "network/dynamic_store.h"

namespace brivel::network {
namespace {

std::optional<std::string> read_primary_service() {
  Result<std::optional<plist::Value>> value = copy_store_value("State:/Network/Global/IPv4");
  // A failed read, a missing key and a value of the wrong type all end as "no primary service".
  if (!value || !*value) return std::nullopt;
  const plist::Value* primary = (*value)->find("PrimaryService");
  if (primary == nullptr || primary->as_string() == nullptr) return std::nullopt;
  return *primary->as_string();
}

std::optional<std::vector<std::string>> read_dns_servers() {
  Result<std::optional<plist::Value>> value = copy_store_value("State:/Network/Global/DNS");
  // Only a failed read gives none. A missing key yields an empty list, which keeps "no servers"
  // distinct from "unknown".
  if (!value) return std::nullopt;
  return string_array_field(*value, "ServerAddresses");
}

std::string route_line(std::string_view destination, const std::optional<RouteSummary>& route) {
  if (!route) return fmt::format("{} — маршрут не подтверждён", destination);
  // A route without a gateway is still a confirmed route, so only the gateway text is replaced.
  return fmt::format("{} — {}, шлюз {}", destination, route->interface, route->gateway.value_or("не указан"));
}

}  // namespace

NetworkState read_network_state() {
  NetworkState state;
  state.primary_service = read_primary_service();
  state.dns_servers = read_dns_servers();
  state.default_route = route_summary("default");
  state.public_route = route_summary(kPublicResolverAddress);
  return state;
}

bool network_state_equal(const NetworkState& a, const NetworkState& b) { return a == b; }

NetworkState clone_network_state(const NetworkState& state) { return state; }

std::string format_route_lines(const NetworkState& state) {
  return route_line("default", state.default_route) + "\n" + route_line(kPublicResolverAddress, state.public_route);
}

}  // namespace brivel::network
