#pragma once
// Corporate DNS discovery: which servers answer the work zones and through which VPN interface,
// read from the resolver list ("/usr/sbin/scutil --dns") and confirmed by each server's route.
// While the service's own DNS scope is in force, the corporate entry as it was before the scope is
// read from the scope journal, so the service's change is never taken for the VPN client's.
// No state survives a call; any thread, bounded by its operation context.
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "domain_routing/corporate_dns.h"

namespace brivel::domain_routing::service {

// The corporate entry before the service narrowed it: its match domains and IPv4 servers.
struct ScopeOrigin {
  std::vector<std::string> domains;
  std::vector<std::string> servers;
};

// The IPv4 route table, fetched at most once per discovery and only when needed.
struct RouteTableCache {
  std::optional<std::string> table;
};

// One usable resolver of the main section: its domain (empty for a default resolver) and servers.
struct ResolverItem {
  std::string domain;
  std::vector<std::string> servers;
};

Result<std::optional<CorporateDns>> read_corporate_dns(const std::vector<std::string>& zones,
                                                       std::optional<std::string_view> ignored_interface);

Result<std::optional<CorporateDns>> parse_corporate_dns(std::string_view resolver_list,
                                                        const std::vector<std::string>& zones,
                                                        std::optional<std::string_view> ignored_interface,
                                                        const std::optional<ScopeOrigin>& origin,
                                                        RouteTableCache& routes);

// The next usable IPv4 nameserver at or after `index`, with the index to go on from; none at the
// first absent index.
std::optional<std::pair<std::string, std::size_t>> next_usable_nameserver(std::string_view block, std::size_t index);
// Port absent or "53" and at least one usable nameserver: the usable ones in index order.
std::optional<std::vector<std::string>> resolver_block_servers(std::string_view block);
// From `next` on, the next usable block that is not the service's own scope entry; `next` moves past it.
std::optional<ResolverItem> next_foreign_resolver(const std::vector<std::string_view>& blocks, std::size_t& next,
                                                  const std::optional<ScopeOrigin>& origin);

// Whether a resolver without a domain lists one of `servers`.
bool default_resolver_uses_servers(std::string_view resolver_list, const std::vector<std::string>& servers);

// utunN, tunN, tapN, pppN, ipsecN or wgN; never the engine's utun89 nor `ignored_interface`.
bool is_vpn_interface_name(std::string_view name, std::optional<std::string_view> ignored_interface);

}  // namespace brivel::domain_routing::service
