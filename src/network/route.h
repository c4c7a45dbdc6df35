#pragma once
// IPv4 routes as the system reports them, and how the system reads, judges and chooses them: the
// route program's answer for one destination, the exact rows of the routing table, the decision on
// an existing host route and the physical network's default gateway. Plain values; any thread. The
// lookups that run programs are bounded by the calling thread's operation context.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control/tool_runner.h"
#include "core/error.h"
#include "network/ipv4.h"
#include "network/medium.h"

namespace brivel::network {

struct RouteInfo {
  std::string destination;          // "default" or an address; from the table, the one asked for
  std::string interface;            // en0, utun4, ...
  std::vector<std::string> flags;   // UP, GATEWAY, HOST, STATIC, WASCLONED, IFSCOPE, ...
  std::optional<std::string> gateway;  // as printed: an address, a link entry or a hardware address

  bool operator==(const RouteInfo&) const = default;
};

struct RouteSummary {
  std::string interface;
  std::optional<std::string> gateway;

  bool operator==(const RouteSummary&) const = default;
};

struct DefaultGateway {
  std::string gateway;    // as printed
  std::string interface;  // always begins with "en"
  Ipv4Address address;

  bool operator==(const DefaultGateway&) const = default;
};

struct PhysicalRoute {
  std::string interface;
  Ipv4Address gateway;
  Medium medium;

  bool operator==(const PhysicalRoute&) const = default;
};

// macOS's route exits 0 when the kernel refuses an add, delete or get: the reason is only in its
// text ("add host A: gateway G: File exists" on stdout, "route: writing to routing socket: ..." on
// stderr). True when the output says the kernel refused, or the exit status is not zero.
bool route_refused(const control::ToolOutput& output);
// Runs /sbin/route with `args` under the 12 s limit. Its standard output, or on a refusal the error
// "/sbin/route: {error output}\n{echo}" (so the kernel's reason, e.g. "File exists", is in it).
Result<std::string> run_route(const std::vector<std::string>& args);

// The answer of "/sbin/route -n get" for one destination.
Result<RouteInfo> parse_route_get(std::string_view output);
Result<RouteInfo> route_get(std::string_view destination);

// The row of "netstat -rn -f inet" output for `destination`; with `interface`, only its scoped row.
// None when the table has no such row.
Result<std::optional<RouteInfo>> find_route_in_table(std::string_view table, std::string_view destination,
                                                     std::optional<std::string_view> interface);

// The table's own row for `destination`, else the route program's answer.
Result<RouteInfo> route_to(std::string_view destination);

// UP and none of LOCAL, BLACKHOLE, REJECT.
bool route_flags_usable(const std::vector<std::string>& flags);
std::optional<RouteInfo> keep_usable_route(std::optional<RouteInfo> route);
// route_get of `destination` when it is usable; every failure gives none.
std::optional<RouteSummary> route_summary(std::string_view destination);
bool route_uses_interface(std::string_view interface, const RouteInfo& route);

// Present when the default route and the public resolver's route are both usable, both leave
// through `interface` and share one IPv4 gateway.
std::optional<PhysicalRoute> physical_route(std::string_view interface, Medium medium, const RouteInfo& default_route,
                                            const RouteInfo& resolver_route);

enum class HostRouteDecision { Pin, Keep };
// Whether the current `route` to `address` must be pinned by a host route of ours or may stay.
Result<HostRouteDecision> check_existing_host_route(const RouteInfo& route, std::string_view address,
                                                    std::string_view gateway, std::string_view interface);

// The default route's gateway on the Wi-Fi or Ethernet interface.
Result<DefaultGateway> default_gateway_of(const RouteInfo& default_route);
Result<DefaultGateway> default_gateway();

}  // namespace brivel::network
