#pragma once
// The switch's root-level route changes: /32 host routes to the Cisco VPN servers and a default
// route scoped to the physical interface, both through the journal's gateway. Every addition is
// journaled before its command runs; a removal touches only a route that still looks exactly like
// the one the system made, and otherwise reports it and keeps it in the journal. Callers hold the
// operation lock; the journal passed in is changed in place and saved at each step. Runs on the
// calling thread under its operation context.
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "network/route.h"
#include "settings/model/journal.h"

namespace brivel::transaction {

// The flags the table reader shows for a static host route through a gateway.
inline const std::vector<std::string> kOwnHostRouteFlags{"GATEWAY", "HOST", "STATIC"};

// An address that becomes an argument of route or pfctl: only the strict dotted form may get there.
Result<void> require_ipv4_argument(std::string_view address);

// "netstat -rn -f inet".
Result<std::string> read_route_table();

// Makes `address` go through the journal's gateway and interface: nothing when it already does.
Result<void> pin_server_host_route(const std::filesystem::path& folder, settings::Journal& journal,
                                   std::string_view address);
Result<void> add_scoped_default_route(const std::filesystem::path& folder, settings::Journal& journal);

// Removes every journaled host route not in `wanted`; the failures, one per line, in one error.
Result<void> prune_host_routes(const std::filesystem::path& folder, settings::Journal& journal,
                               const std::set<std::string>& wanted);

// The outcome of a pass that walks journal entries: the entries' own failures are collected and
// the pass goes on; a failed journal write ends it at once and replaces them.
struct RemovalPass {
  std::vector<std::string> failures;  // full chains
  std::optional<Error> journal_error;

  // None when everything was undone; else the journal error, or the failures joined by line feeds.
  std::optional<Error> error() const;
};

// Removes one journaled host route when it is still the system's own and forgets it once it is
// gone. The address's failure, or a failed journal write, is recorded in `pass`.
void remove_journaled_host_route(const std::filesystem::path& folder, settings::Journal& journal,
                                 const std::string& address, RemovalPass& pass);
// Removes the scoped default route the journal says the system added.
Result<void> remove_scoped_default_route(const std::filesystem::path& folder, settings::Journal& journal);

// True when `route` has no gateway or another one than `gateway`.
bool route_gateway_differs(std::string_view gateway, const network::RouteInfo& route);
// True when every destination's route leaves through `interface` (also for none).
bool routes_use_interface(const std::vector<std::string>& destinations, std::string_view interface);

}  // namespace brivel::transaction
