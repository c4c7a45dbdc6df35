#pragma once
// What one pass of the corporate resource checks looks at: the active profile's resources, how each
// is reached (the Cisco session, the corporate network behind another VPN interface, or directly),
// and the connection to use. Compared field by field between passes to notice a change. No state;
// any thread, bounded by the calling thread's operation context.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "network/cisco_service.h"
#include "profiles/resource_address.h"
#include "settings/model/resource_status.h"
#include "settings/model/routing_status.h"

namespace brivel::corporate_access {

using profiles::ResourceAddress;
using settings::ResourceRoute;

struct ResourceTarget {
  ResourceAddress address;
  ResourceRoute route = ResourceRoute::Cisco;

  bool operator==(const ResourceTarget&) const = default;
};

struct CorporateCheckInput {
  std::string profile_name;  // empty without a profile store
  std::vector<ResourceTarget> targets;
  // A real Cisco session (verify_routes false), or one built from the corporate DNS discovery
  // (verify_routes true, service_id = the interface, connect_time empty).
  std::optional<network::CiscoSession> connection;

  bool operator==(const CorporateCheckInput&) const = default;
};

bool corporate_access_input_equal(const CorporateCheckInput& a, const CorporateCheckInput& b);

// How long a routing status stays fresh enough to trust its direct rules.
inline constexpr std::uint64_t kStatusFreshSeconds = 20;

// Direct where the routing service's current status says so, else cisco. `now_seconds`: the wall
// clock's seconds since the epoch.
std::vector<ResourceTarget> initial_resource_states(const std::vector<ResourceAddress>& addresses,
                                                    const settings::Status& status, std::uint64_t now_seconds);

Result<CorporateCheckInput> prepare_corporate_check(std::uint64_t now_seconds);

}  // namespace brivel::corporate_access
