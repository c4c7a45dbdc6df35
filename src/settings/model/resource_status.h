#pragma once
// ResourceStatus: one corporate resource of the active profile with the result of its last check,
// as the page and the diagnostics show it. The checks themselves live with the network layer.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_record.h"
#include "core/json_value.h"

namespace brivel::settings {

enum class ResourceRoute : std::uint8_t { Cisco, Corporate, Direct };
enum class ResourceState : std::uint8_t {
  WaitingVpn,
  Pending,
  Available,
  Retrying,
  DnsError,
  Unreachable,
  Unknown,
  Certificate,
};

std::string_view resource_route_name(ResourceRoute route);  // "cisco", "corporate", "direct"
std::string_view resource_state_name(ResourceState state);  // "waitingVpn", "pending", ...

constexpr auto json_enum(const ResourceRoute*) { return json::enum_names("cisco", "corporate", "direct"); }
constexpr auto json_enum(const ResourceState*) {
  return json::enum_names("waitingVpn", "pending", "available", "retrying", "dnsError", "unreachable", "unknown",
                          "certificate");
}

struct ResourceStatus {
  std::string address;  // the canonical text of the resource
  ResourceRoute route = ResourceRoute::Cisco;
  ResourceState status = ResourceState::Pending;
  std::optional<std::uint64_t> checked_at;  // seconds since the Unix epoch; absent before the first check
  std::uint8_t retries = 0;                 // consecutive failures, capped at 255; never written

  bool operator==(const ResourceStatus&) const = default;
};

// `retries` is internal and never written.
inline const auto& json_record(const ResourceStatus*) {
  using namespace json;
  static const auto layout = record<ResourceStatus>(
      "ResourceStatus", Unknown::Ignore, field("address", &ResourceStatus::address),
      field("route", &ResourceStatus::route), field("status", &ResourceStatus::status),
      field("checkedAt", &ResourceStatus::checked_at));
  return layout;
}

// The compact array, keys `address`, `route`, `status`, `checkedAt`.
std::string serialize_resource_statuses(const std::vector<ResourceStatus>& statuses);
// The key `resources` and its array.
void write_resources_field(json::Writer& writer, const std::vector<ResourceStatus>& statuses);
// The list as a JSON value (keys written sorted).
Result<json::Value> resource_statuses_to_value(const std::vector<ResourceStatus>& statuses);
inline Result<json::Value> resources_field_to_value(const std::vector<ResourceStatus>& statuses) {
  return resource_statuses_to_value(statuses);
}

}  // namespace brivel::settings
