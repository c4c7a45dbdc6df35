#pragma once
// Host routes (/32) through the physical gateway for the user's direct IPv4 addresses that would
// otherwise follow a VPN, journaled in "direct-ips.json" (address -> gateway and interface) before
// each is added. Only a route the journal proves the service's own (flags exactly G, H, S through the
// journaled gateway and interface) is ever deleted. Called by the evaluation pass and the tear-down,
// one at a time; the journal is the only state.
#include <map>
#include <optional>
#include <set>
#include <string_view>

#include "core/error.h"
#include "network/route.h"
#include "settings/model/direct_rules.h"
#include "settings/model/routing_records.h"

namespace brivel::domain_routing::service {

inline constexpr std::string_view kDirectIpsFile = "direct-ips.json";

using DirectHostJournal = std::map<settings::Ipv4Address, settings::ScopedRoute>;

// The journal's compact form: keys are dotted addresses in ascending numeric order.
std::string serialize_direct_host_journal(const DirectHostJournal& journal);
// Any key that is not a dotted IPv4 address of at most 15 bytes makes the whole file unreadable.
Result<DirectHostJournal> parse_direct_host_journal(std::string_view bytes);

bool is_direct_host_route(const network::RouteInfo& route, const settings::ScopedRoute& entry);
// The engine's own host route to `address` on its TUN. The engine replaces a route to a prefix it
// installs (its rules still send the address out directly, bound to the physical interface), so this
// route stands for ours: never journaled, never deleted, never a conflict.
bool is_engine_host_route(const network::RouteInfo& route, std::string_view address);

// Makes the service's host routes exactly the `wanted` addresses that no other route claims,
// through `gateway` on `interface`; `ignored_interface` is the AmneziaWG tunnel's.
Result<void> sync_direct_host_routes(const std::set<settings::Ipv4Address>& wanted, std::string_view gateway,
                                     std::string_view interface, std::optional<std::string_view> ignored_interface);

// Deletes every host route the journal proves the service's own, then the journal.
Result<void> remove_direct_host_routes();

}  // namespace brivel::domain_routing::service
