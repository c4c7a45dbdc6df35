#pragma once
// The DNS scope on the corporate service: a discovered VPN connection whose DNS entry claims every
// name (the empty match domain) is narrowed to the work zones, journaled in "dns-scope.json" before
// the change, and put back exactly when the connection, its servers or the zones change, when
// routing stops or the service's network state moves on. An entry someone else changed is left
// alone. Called by the evaluation pass, the tear-down and the daemon's stop, one at a time.
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/plist.h"
#include "domain_routing/corporate_dns.h"
#include "domain_routing/routing_rules.h"
#include "settings/model/routing_records.h"

namespace brivel::domain_routing::service {

inline constexpr std::string_view kDnsScopeFile = "dns-scope.json";

// 1 to 128 ASCII letters, digits, '-', '.' and '_'.
bool valid_service_id(std::string_view id);
std::string service_dns_key(std::string_view service);
std::string service_ipv4_key(std::string_view service);

// The string elements of the array under `key` of a dictionary; empty for anything else.
std::vector<std::string> dictionary_strings(const plist::Value& value, std::string_view key);

// Values compared as their journal form keeps them: same kind, arrays in order, dictionaries with
// the same keys in any order, so a value read back from the journal equals the one in the store.
bool same_store_value(const plist::Value& a, const plist::Value& b);

// The corporate zones that the user does not route directly.
std::set<std::string> scope_work_zones(const RoutingRules& rules);

// The entry narrowed to the work zones; none when it is no dictionary or claims no empty domain.
std::optional<plist::Value> scope_service_dns(const plist::Value& entry, const std::set<std::string>& work_zones);

// Every server text is among the journaled original's "ServerAddresses".
bool dns_has_addresses(const std::vector<std::string>& servers, const settings::Scope& scope);

Result<std::optional<settings::Scope>> read_dns_scope_journal();
// The service's IPv4 state is still the journaled one (an absent key is false).
Result<bool> scope_ipv4_unchanged(const settings::Scope& scope);

// The applied match domains, or none when no scope is in force.
Result<std::optional<std::set<std::string>>> apply_dns_scope(const std::optional<CorporateDns>& corporate,
                                                             const RoutingRules& rules);
Result<void> restore_dns_scope();

}  // namespace brivel::domain_routing::service
