#pragma once
// The guard route: 198.19.0.0/16 to 127.0.0.1 with the reject flag, so that traffic to the virtual
// address range is refused wherever the engine's more specific TUN route does not claim it. The
// marker "virtual-guard.json" in the routing folder journals that the route is the service's own;
// a route the service cannot prove its own is never deleted. No state beyond the marker; called by
// the evaluation pass and the tear-down, one at a time.
#include "core/error.h"

namespace brivel::domain_routing::service {

inline constexpr std::string_view kVirtualGuardFile = "virtual-guard.json";
inline constexpr std::string_view kVirtualGuardRange = "198.19.0.0/16";

enum class GuardState { Own, Foreign, Absent };

// From the route table (netstat).
Result<GuardState> read_virtual_guard_state();
// True when this call added the route, false when route reported it already existed.
Result<bool> add_virtual_guard_route();
// Brings the guard route to `wanted`, journaling the marker before the route is added.
Result<void> set_virtual_guard_route(bool wanted);

}  // namespace brivel::domain_routing::service
