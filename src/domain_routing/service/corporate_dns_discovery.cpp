/*
 * Works out which DNS servers belong to a corporate network behind a VPN interface, from the
 * system's resolver list, its routes and the journal of a narrowed service. read_corporate_dns
 * collects the inputs and parse_corporate_dns turns resolver entries into candidates, which
 * Discovery confirms by route. An entry for a wanted domain needs a usable route through a VPN
 * interface; a default entry must pass further tests and counts when no domain entry is confirmed.
 * One candidate is the answer, none is an empty success, and several are an error.
 */
#include "domain_routing/service/corporate_dns_discovery.h"

#include <algorithm>
#include <set>
#include <tuple>

#include "control/tool_runner.h"
#include "domain_routing/engine/engine_config.h"
#include "core/text.h"
#include "domain_routing/rule_domain.h"
#include "domain_routing/service/dns_scope.h"
#include "domain_routing/service/resolver_list.h"
#include "domain_routing/service/route_rows.h"
#include "network/dynamic_store.h"
#include "network/route.h"
#include "network/text_lines.h"
#include "settings/model/direct_rules.h"

namespace brivel::domain_routing::service {
namespace {

using settings::Ipv4Address;

std::optional<Ipv4Address> short_ipv4(std::string_view text) {
  return text.size() <= 15 ? Ipv4Address::parse(text) : std::nullopt;
}

// Drops addresses that cannot be a remote server: loopback 127.x, link-local 169.254.x (0xA9FE),
// multicast from 224 to 239 (top four bits 0xE) and 0.0.0.0. Text that is not IPv4, such as an
// IPv6 server, is dropped as well.
bool usable_nameserver(std::string_view text) {
  std::optional<Ipv4Address> ip = short_ipv4(text);
  if (!ip) return false;
  const std::uint32_t v = ip->value();
  return (v >> 24) != 127 && (v >> 16) != 0xA9FE && (v >> 28) != 0xE && v != 0;
}

bool private_address(std::string_view text) {
  const std::uint32_t v = short_ipv4(text)->value();
  return (v >> 24) == 10 || (v >> 20) == 0xAC1 || (v >> 16) == 0xC0A8;
}

// The name in parentheses at the end of an "if_index" value such as "17 (utun4)".
std::optional<std::string_view> if_index_name(std::string_view value) {
  const std::size_t open = value.find('(');
  if (open == std::string_view::npos || !value.ends_with(')')) return std::nullopt;
  // For "17 (utun4)" the bracket is at 3 and the size is 10, so 5 characters are taken from index
  // 4. "()" gives an empty name and is refused below.
  std::string_view name = value.substr(open + 1, value.size() - open - 2);
  if (name.empty()) return std::nullopt;
  return name;
}

using ScopedMap = std::map<std::string, std::set<std::string>>;

// Collects, per VPN interface, the servers of its scoped resolver entries. Several entries for one
// interface are merged; entries on other interfaces are left out, so a later lookup there finds
// nothing.
ScopedMap scoped_servers(std::string_view resolver_list, std::optional<std::string_view> ignored) {
  ScopedMap map;
  for (std::string_view block : resolver_blocks(scoped_section(resolver_list))) {
    std::optional<std::vector<std::string>> servers = resolver_block_servers(block);
    if (!servers) continue;
    std::optional<std::string_view> if_index = block_field(block, "if_index");
    std::optional<std::string_view> name = if_index ? if_index_name(*if_index) : std::nullopt;
    if (!name || !is_vpn_interface_name(*name, ignored)) continue;
    map[std::string(*name)].insert(servers->begin(), servers->end());
  }
  return map;
}

// A row of the route table on `interface` that is up, not a reject, blackhole, scoped or cloned
// route, narrower than the two half routes, and covers `server`.
bool table_covers(std::string_view table, std::string_view interface, Ipv4Address server) {
  for (std::string_view line : network::text_lines(table)) {
    const std::vector<std::string_view> fields = network::split_words(line);
    // The heading row drops out here too, since its fourth word is not an interface name.
    if (fields.size() < 4 || fields[3] != interface) continue;
    const std::string_view flags = fields[2];
    if (flags.find('U') == std::string_view::npos || flags.find_first_of("BRIW") != std::string_view::npos) continue;
    Result<Ipv4Network> network = parse_route_destination(fields[0]);
    // A prefix of 0 is the default route and a prefix of 1 is one of the two halves that replace
    // it. Those cover nearly any server and so prove nothing about this one.
    if (network && network->prefix >= 2 && network->contains(server)) return true;
  }
  return false;
}

// Lives for one parse: it holds references to the caller's scoped map and route cache, and
// remembers route answers, so a server named by several entries is looked up once.
struct Discovery {
  const ScopedMap& scoped;
  std::optional<std::string_view> ignored;
  RouteTableCache& routes;
  std::map<std::string, std::optional<network::RouteInfo>> route_answers{};

  // A failed or unusable route is stored as an empty value, which also stops a second lookup. The
  // returned reference stays valid because inserting into a std::map does not move its elements.
  const std::optional<network::RouteInfo>& route_of(const std::string& server) {
    auto found = route_answers.find(server);
    if (found != route_answers.end()) return found->second;
    Result<network::RouteInfo> route = network::route_get(server);
    std::optional<network::RouteInfo> usable;
    if (route && network::route_flags_usable(route->flags)) usable = std::move(*route);
    return route_answers.emplace(server, std::move(usable)).first->second;
  }
  // Read on first need and kept in the caller's cache. A failed read is kept as empty text: no row
  // then covers a server, so default entries are refused and the read is not repeated with this
  // cache.
  const std::string& table() {
    if (!routes.table) {
      Result<std::string> read = read_ipv4_route_table();
      routes.table = read ? std::move(*read) : std::string();
    }
    return *routes.table;
  }
  bool in_scoped(const std::string& interface, const std::string& server) const {
    auto found = scoped.find(interface);
    return found != scoped.end() && found->second.contains(server);
  }

  // The item's servers that are confirmed, grouped by the interface their route leaves through.
  std::map<std::string, std::vector<std::string>> confirm(const ResolverItem& item, bool default_item) {
    std::map<std::string, std::vector<std::string>> by_interface;
    for (const std::string& server : item.servers) {
      // A default entry has no domain to tie it to the corporate network, so its server must be
      // private and listed in some VPN scope. Testing that first spares the route lookup for
      // servers such as 8.8.8.8.
      if (default_item) {
        const bool scoped_anywhere = std::any_of(scoped.begin(), scoped.end(),
                                                 [&](const auto& entry) { return entry.second.contains(server); });
        if (!private_address(server) || !scoped_anywhere) continue;
      }
      const std::optional<network::RouteInfo>& route = route_of(server);
      if (!route) continue;
      if (default_item && !table_covers(table(), route->interface, *short_ipv4(server))) continue;
      if (!is_vpn_interface_name(route->interface, ignored)) continue;
      // Being in a scope somewhere is not enough: a server listed under utun4 but routed through
      // utun5 is refused.
      if (default_item && !in_scoped(route->interface, server)) continue;
      // Servers of one entry that leave through different interfaces end up in separate groups,
      // and so become separate candidates.
      by_interface[route->interface].push_back(server);
    }
    return by_interface;
  }
};

// The wanted zones in ASCII form.
std::set<std::string> ascii_zones(const std::vector<std::string>& zones) {
  std::set<std::string> ascii;
  for (const std::string& zone : zones) {
    // A zone that does not convert is skipped. If none is left, no domain entry can match and
    // default entries alone remain.
    Result<std::string> name = strict_ascii_name(zone);
    if (name && !name->empty()) ascii.insert(std::move(*name));
  }
  return ascii;
}

// The ASCII domain of an item that answers a wanted zone or a parent of one; none otherwise.
std::optional<std::string> matching_domain(std::string_view domain, const std::set<std::string>& zones) {
  Result<std::string> ascii = strict_ascii_name(domain);
  if (!ascii || ascii->empty() || !valid_zone_name(*ascii)) return std::nullopt;
  for (const std::string& zone : zones) {
    // The entry may be broader than the zone, not narrower: for the wanted "git.corp.example" the
    // domain "corp.example" matches, but "a.git.corp.example" does not. The dot test keeps
    // "corp.example" from matching "xcorp.example".
    if (zone == *ascii || (zone.size() > ascii->size() && zone.ends_with(*ascii) &&
                           zone[zone.size() - ascii->size() - 1] == '.')) {
      return std::move(*ascii);
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::pair<std::string, std::size_t>> next_usable_nameserver(std::string_view block, std::size_t index) {
  for (;; ++index) {
    std::optional<std::string_view> server = block_field(block, "nameserver[" + std::to_string(index) + "]");
    if (!server) return std::nullopt;
    if (usable_nameserver(*server)) return std::pair{std::string(*server), index + 1};
  }
}

std::optional<std::vector<std::string>> resolver_block_servers(std::string_view block) {
  std::optional<std::string_view> port = block_field(block, "port");
  // No port field is accepted like port 53; an entry on another port is left out whole.
  if (port && *port != "53") return std::nullopt;
  std::vector<std::string> servers;
  std::size_t index = 0;
  while (std::optional<std::pair<std::string, std::size_t>> next = next_usable_nameserver(block, index)) {
    servers.push_back(std::move(next->first));
    index = next->second;
  }
  // None instead of an empty list, so a caller that gets a list can count on at least one server.
  if (servers.empty()) return std::nullopt;
  return servers;
}

// `next` is the caller's position. It moves on before the block is judged, so a skipped block is
// not seen again and repeated calls walk the list once.
std::optional<ResolverItem> next_foreign_resolver(const std::vector<std::string_view>& blocks, std::size_t& next,
                                                  const std::optional<ScopeOrigin>& origin) {
  while (next < blocks.size()) {
    const std::string_view block = blocks[next++];
    std::optional<std::vector<std::string>> servers = resolver_block_servers(block);
    if (!servers) continue;
    // The order of servers does not matter in this comparison. A list that is longer or shorter,
    // or has a server from elsewhere, counts as foreign.
    if (origin && servers->size() == origin->servers.size() &&
        std::all_of(servers->begin(), servers->end(), [&](const std::string& server) {
          return std::find(origin->servers.begin(), origin->servers.end(), server) != origin->servers.end();
        })) {
      continue;  // the service's own narrowed entry
    }
    return ResolverItem{std::string(block_field(block, "domain").value_or("")), std::move(*servers)};
  }
  return std::nullopt;
}

Result<std::optional<CorporateDns>> parse_corporate_dns(std::string_view resolver_list,
                                                        const std::vector<std::string>& zones,
                                                        std::optional<std::string_view> ignored_interface,
                                                        const std::optional<ScopeOrigin>& origin,
                                                        RouteTableCache& routes) {
  const ScopedMap scoped = scoped_servers(resolver_list, ignored_interface);
  const std::set<std::string> wanted = ascii_zones(zones);

  std::vector<ResolverItem> items;
  const std::vector<std::string_view> blocks = resolver_blocks(section_before(resolver_list, kScopedHeading));
  std::size_t next = 0;
  while (std::optional<ResolverItem> item = next_foreign_resolver(blocks, next, origin)) items.push_back(std::move(*item));
  // The narrowed entry was skipped above, so the service comes back here with the domains it had
  // before narrowing; otherwise its corporate DNS would go unnoticed.
  if (origin) {
    for (const std::string& domain : origin->domains) items.push_back({domain, origin->servers});
  }

  // Candidates keyed by (is default, interface, servers); a domain candidate gathers its domains.
  using Key = std::tuple<bool, std::string, std::vector<std::string>>;
  std::map<Key, std::set<std::string>> candidates;
  Discovery discovery{scoped, ignored_interface, routes};
  for (const ResolverItem& item : items) {
    std::optional<std::string> domain;
    if (!item.domain.empty()) {
      domain = matching_domain(item.domain, wanted);
      // An entry for an unrelated domain is dropped here; with `domain` left empty it would be
      // taken for a default entry.
      if (!domain) continue;
    }
    for (auto& [interface, servers] : discovery.confirm(item, !domain)) {
      // Sorted and without repeats, the same servers listed in another order give the same key and
      // not a second candidate.
      std::sort(servers.begin(), servers.end());
      servers.erase(std::unique(servers.begin(), servers.end()), servers.end());
      std::set<std::string>& domains = candidates[Key{!domain, interface, servers}];
      if (domain) domains.insert(*domain);
    }
  }

  const bool any_domain = std::any_of(candidates.begin(), candidates.end(),
                                      [](const auto& candidate) { return !std::get<0>(candidate.first); });
  // With a domain candidate present this removes the default ones. Without one it compares with
  // false, which no remaining candidate has, so the default ones stay.
  std::erase_if(candidates, [&](const auto& candidate) { return std::get<0>(candidate.first) == any_domain; });
  if (candidates.empty()) return std::optional<CorporateDns>();
  // Different server lists on one interface also count as several. Choosing one could send
  // corporate names to the wrong network.
  if (candidates.size() > 1) {
    return fail("Найдено несколько корпоративных маршрутов DNS. Оставьте одно рабочее подключение");
  }
  const auto& [key, domains] = *candidates.begin();
  return std::optional<CorporateDns>(CorporateDns{std::get<1>(key), std::get<2>(key), domains, true});
}

Result<std::optional<CorporateDns>> read_corporate_dns(const std::vector<std::string>& zones,
                                                       std::optional<std::string_view> ignored_interface) {
  // With no zones to look for, the answer is empty before any system state is read.
  if (zones.empty()) return std::optional<CorporateDns>();
  Result<std::string> resolver_list = read_resolver_list();
  if (!resolver_list) return fail(resolver_list.error());
  Result<std::optional<settings::Scope>> scope = read_dns_scope_journal();
  if (!scope) return fail(scope.error());

  std::optional<ScopeOrigin> origin;
  if (*scope) {
    Result<bool> unchanged = scope_ipv4_unchanged(**scope);
    if (!unchanged) return fail(unchanged.error());
    // The journal is used when the service's IPv4 state is unchanged and its DNS entry still
    // equals what was applied. Otherwise `origin` stays empty and all entries are judged as
    // foreign.
    if (*unchanged) {
      Result<std::optional<plist::Value>> entry = network::copy_store_value(service_dns_key((*scope)->service));
      if (!entry) return fail(entry.error());
      if (*entry && same_store_value(**entry, (*scope)->applied)) {
        origin = ScopeOrigin{dictionary_strings((*scope)->original, "SupplementalMatchDomains"), {}};
        for (std::string& server : dictionary_strings((*scope)->original, "ServerAddresses")) {
          // Later steps dereference the parsed address without a check, so text that is not IPv4
          // must be kept out here.
          if (short_ipv4(server)) origin->servers.push_back(std::move(server));
        }
      }
    }
  }
  // A new cache per call, so the route table is at most as old as this pass.
  RouteTableCache routes;
  return parse_corporate_dns(*resolver_list, zones, ignored_interface, origin, routes);
}

// Tells whether a default resolver, one with no domain or with nothing but dots as its domain,
// uses one of `servers`. A single shared server is enough, and an empty `servers` gives false.
bool default_resolver_uses_servers(std::string_view resolver_list, const std::vector<std::string>& servers) {
  for (std::string_view block : resolver_blocks(section_before(resolver_list, kAnyOtherHeading))) {
    std::optional<std::string_view> domain = block_field(block, "domain");
    if (domain) {
      while (domain->ends_with('.')) domain->remove_suffix(1);
      if (!domain->empty()) continue;
    }
    for (std::string_view server : block_nameservers(block)) {
      if (std::find(servers.begin(), servers.end(), server) != servers.end()) return true;
    }
  }
  return false;
}

// The engine's own interface and the ignored one are ruled out first, since they may carry a VPN
// prefix too. The rest needs a prefix followed by digits alone: "utun4" passes, "utun" and
// "wg-office" do not.
bool is_vpn_interface_name(std::string_view name, std::optional<std::string_view> ignored_interface) {
  if (name == engine::kTunInterface || (ignored_interface && name == *ignored_interface)) return false;
  for (std::string_view prefix : {"utun", "tun", "tap", "ppp", "ipsec", "wg"}) {
    if (!name.starts_with(prefix)) continue;
    const std::string_view digits = name.substr(prefix.size());
    if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos) return true;
  }
  return false;
}

}  // namespace brivel::domain_routing::service
