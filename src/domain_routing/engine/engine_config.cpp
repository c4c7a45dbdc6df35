/*
 * Turns the routing rules into the engine's JSON configuration. Names to be routed get an address
 * from a fake range, that range is routed into the tunnel interface, and the route rules then send
 * each connection out by its name. Rules are tried in order, so the order in which they are
 * appended is part of the meaning: exact hosts and sites come before corporate zones, and those
 * before direct zones. Whether corporate DNS is known decides if corporate names are carried or
 * turned away. The finished tree has its keys sorted before it is written as text.
 */
#include "domain_routing/engine/engine_config.h"

#include <map>
#include <utility>
#include <vector>

#include "core/json_writer.h"
#include "domain_routing/rule_domain.h"

namespace brivel::domain_routing::engine {
namespace {

using json::Array;
using json::Object;
using json::Value;

Value strings(const std::vector<std::string>& items) {
  Array array;
  array.reserve(items.size());
  for (const std::string& item : items) array.emplace_back(item);
  return array;
}

// A set iterates in sorted order, so equal rules give equal text.
Value strings(const std::set<std::string>& items) {
  return strings(std::vector<std::string>(items.begin(), items.end()));
}

Value strings(std::initializer_list<std::string_view> items) {
  Array array;
  for (std::string_view item : items) array.emplace_back(item);
  return array;
}

Object object(std::initializer_list<std::pair<std::string_view, Value>> members) {
  Object out;
  for (const auto& [key, value] : members) out.insert(std::string(key), value);
  return out;
}

// Takes the base by value, so one corporate matcher can be extended into several rules without
// changing it.
Value with(Object base, std::initializer_list<std::pair<std::string_view, Value>> members) {
  for (const auto& [key, value] : members) base.insert(std::string(key), value);
  return base;
}

bool equals_or_under(std::string_view name, std::string_view zone) {
  return name == zone || is_strictly_under(name, zone);
}

// The names of corporate zones the engine must treat as corporate, as one rule body; none when no
// corporate zone is left once direct zones take precedence. Zones with the same direct zones
// beneath them share one fragment, so the matcher stays small for long lists.
std::optional<Object> corporate_matcher(const RoutingRules& rules) {
  std::map<std::vector<std::string>, std::vector<std::string>> groups;  // ordered by the lists
  for (const std::string& zone : rules.corporate_zones) {
    // A zone listed as both corporate and direct is direct.
    if (rules.direct.zones.contains(zone)) continue;
    std::vector<std::string> beneath;
    for (const std::string& direct : rules.direct.zones) {
      // Only direct zones inside the corporate one are exceptions. A direct zone above it is not:
      // with corp.example.com corporate and example.com direct, the corporate rule still wins
      // because it is placed earlier.
      if (equals_or_under(direct, zone)) beneath.push_back(direct);
    }
    // The list of exceptions is the key. With a.test, b.test and c.test corporate and x.c.test
    // direct, the groups are {} with a.test and b.test, and {x.c.test} with c.test: two fragments
    // for three zones.
    groups[std::move(beneath)].push_back(zone);
  }
  std::vector<Object> fragments;
  for (const auto& [beneath, zones] : groups) {
    if (beneath.empty()) {
      fragments.push_back(object({{"domain_suffix", strings(zones)}}));
      continue;
    }
    // Matches names in these zones that are not in the direct zones beneath: y.c.test matches,
    // x.c.test and names under it do not.
    fragments.push_back(object({
        {"type", "logical"},
        {"mode", "and"},
        {"rules", Array{object({{"domain_suffix", strings(zones)}}),
                        object({{"domain_suffix", strings(beneath)}, {"invert", true}})}},
    }));
  }
  if (fragments.empty()) return std::nullopt;
  // A single fragment stands alone; only two or more need the "or" around them.
  if (fragments.size() == 1) return std::move(fragments.front());
  Array joined(fragments.begin(), fragments.end());
  return object({{"type", "logical"}, {"mode", "or"}, {"rules", std::move(joined)}});
}

}  // namespace

json::Value build_engine_config(const RoutingRules& rules, std::string_view physical_interface,
                                std::string_view resolver, const std::optional<CorporateDns>& corporate_dns,
                                std::string_view cache_path) {
  const settings::DirectRules& direct = rules.direct;
  const bool has_sites = !direct.sites.empty();
  const bool has_hosts = !rules.vpn_hosts.empty();
  const bool has_ips = !direct.ips.empty();
  const bool has_corporate_dns = corporate_dns.has_value();
  const std::optional<Object> matcher = corporate_matcher(rules);

  std::vector<std::string> public_zones(kPublicZones.begin(), kPublicZones.end());
  // The built-in public zones are treated as direct zones whatever the rules hold.
  std::vector<std::string> direct_suffixes = public_zones;
  direct_suffixes.insert(direct_suffixes.end(), direct.zones.begin(), direct.zones.end());
  std::vector<std::string> suffixes_with_corporate = direct_suffixes;
  suffixes_with_corporate.insert(suffixes_with_corporate.end(), rules.corporate_zones.begin(),
                                 rules.corporate_zones.end());
  std::vector<std::string> resolver_names(direct.sites.begin(), direct.sites.end());
  resolver_names.insert(resolver_names.end(), rules.vpn_hosts.begin(), rules.vpn_hosts.end());
  std::vector<std::string> kept_from_refusal(rules.vpn_hosts.begin(), rules.vpn_hosts.end());
  kept_from_refusal.insert(kept_from_refusal.end(), direct.sites.begin(), direct.sites.end());
  std::vector<std::string> address_list;
  for (const settings::Ipv4Address& address : direct.ips) address_list.push_back(address.text() + "/32");

  std::string corporate_interface, corporate_server;
  if (has_corporate_dns) {
    corporate_interface = corporate_dns->interface;
    // Only the first corporate server is used.
    if (!corporate_dns->servers.empty()) corporate_server = corporate_dns->servers.front();
  }

  Array servers;
  // Hands out the fake addresses. The cache file set at the end has store_fakeip on, so that the
  // link between name and address outlasts a restart of the engine.
  servers.push_back(object({{"type", "fakeip"}, {"tag", "virtual"}, {"inet4_range", kFakeIpRange}}));
  // Bound to the physical interface, so these lookups leave there whatever the system's routes
  // say. The "ordinary" server below asks the same resolver without that binding and follows the
  // system's routes.
  servers.push_back(object({{"type", "udp"}, {"tag", "public"}, {"server", resolver},
                            {"bind_interface", physical_interface}}));
  // The corporate server and the corporate outbound depend on the same flag as the rules that name
  // them, so no rule points at a missing tag.
  if (has_corporate_dns) {
    servers.push_back(object({{"type", "udp"}, {"tag", "corporate-dns"}, {"server", corporate_server},
                              {"bind_interface", corporate_interface}}));
  }
  if (has_sites) servers.push_back(object({{"type", "udp"}, {"tag", "ordinary"}, {"server", resolver}}));

  Array outbounds;
  outbounds.push_back(object({
      {"type", "direct"},
      {"tag", "direct"},
      {"bind_interface", physical_interface},
      {"domain_resolver", object({{"server", "public"}, {"strategy", "ipv4_only"}})},
  }));
  if (has_corporate_dns) {
    outbounds.push_back(object({
        {"type", "direct"},
        {"tag", "corporate"},
        {"bind_interface", corporate_interface},
        {"domain_resolver", object({{"server", "corporate-dns"}, {"strategy", "ipv4_only"}})},
    }));
  }

  Array route_rules;
  // Must come first: a DNS query that got past this would be handled as plain traffic and could
  // end in the final reject.
  route_rules.push_back(object({{"inbound", strings({"dns", "dns-health"})}, {"action", "hijack-dns"}}));
  // Hosts and sites precede the corporate matcher, so vpn.corp.test goes direct even when
  // corp.test is a corporate zone.
  if (has_hosts) {
    route_rules.push_back(
        object({{"domain", strings(rules.vpn_hosts)}, {"action", "route"}, {"outbound", "direct"}}));
  }
  if (has_sites) {
    route_rules.push_back(
        object({{"domain", strings(direct.sites)}, {"action", "route"}, {"outbound", "direct"}}));
  }
  // Without corporate DNS these connections are rejected here. If the rule were left out, a
  // corporate zone beneath a direct one would fall through to the direct rule and leave by the
  // physical interface.
  if (matcher) {
    route_rules.push_back(has_corporate_dns ? with(*matcher, {{"action", "route"}, {"outbound", "corporate"}})
                                            : with(*matcher, {{"action", "reject"}}));
  }
  // Direct zones beneath a corporate zone arrive here, since the matcher above leaves them out.
  route_rules.push_back(
      object({{"domain_suffix", strings(direct_suffixes)}, {"action", "route"}, {"outbound", "direct"}}));
  // Covers connections made straight to a listed address, with no name to match; only the tunnel
  // inbound carries those.
  if (has_ips) {
    route_rules.push_back(object({{"inbound", strings({"domains"})},
                                  {"ip_cidr", strings(address_list)},
                                  {"action", "route"},
                                  {"outbound", "direct"}}));
  }
  // Has no condition, so it takes whatever is left and must stay last.
  route_rules.push_back(object({{"action", "reject"}}));

  // Answers the health listener alone. With the cache off each check really reaches the public
  // resolver, and the time-out makes a dead one fail within two seconds.
  Object health_rule = object({{"inbound", strings({"dns-health"})},
                               {"action", "route"},
                               {"server", "public"},
                               {"disable_cache", true},
                               {"timeout", "2s"}});
  // NOERROR with no records says that the name exists but has no such data, so clients fall back
  // to the A record, which carries the fake address. IPv6 addresses or the hints in HTTPS records
  // would lead them around the tunnel.
  Object empty_answer_rule = object({{"inbound", strings({"dns"})},
                                     {"query_type", strings({"AAAA", "HTTPS", "SVCB"})},
                                     {"action", "predefined"},
                                     {"rcode", "NOERROR"}});
  Object fake_answer_rule = object({{"inbound", strings({"dns"})},
                                    {"domain_suffix", strings(collect_routed_zones(rules))},
                                    {"query_type", strings({"A"})},
                                    {"action", "route"},
                                    {"server", "virtual"},
                                    {"rewrite_ttl", kFakeAnswerTtl}});
  // Without sites the empty answer covers every name asked on the dns listener. With sites it has
  // to be narrowed, so that names beneath a site can still get real AAAA and HTTPS answers from
  // the ordinary server.
  if (has_sites) {
    // Sites match only exactly: the names beneath a site get no fake answer.
    for (Object* rule : {&empty_answer_rule, &fake_answer_rule}) {
      rule->insert("domain_suffix", strings(suffixes_with_corporate));
      rule->insert("domain", strings(resolver_names));
    }
  }
  Array dns_rules;
  dns_rules.push_back(std::move(health_rule));
  // Placed ahead of the empty answer, so AAAA queries for corporate names are refused as well
  // instead of looking like names without IPv6.
  if (matcher && !has_corporate_dns) {
    // Hosts and sites inside a corporate zone are exempt, as they go direct and must still
    // resolve. When there are none the matcher is used alone, which avoids inverting an empty
    // list.
    Object refusal = rules.vpn_hosts.empty() && direct.sites.empty()
                         ? *matcher
                         : object({{"type", "logical"},
                                   {"mode", "and"},
                                   {"rules", Array{*matcher, object({{"domain", strings(kept_from_refusal)},
                                                                     {"invert", true}})}}});
    dns_rules.push_back(with(std::move(refusal), {{"action", "predefined"}, {"rcode", "REFUSED"}}));
  }
  dns_rules.push_back(std::move(empty_answer_rule));
  // Comes before the fake answer, so an A query for one of these hosts gets the real address even
  // when the host lies in a routed zone. AAAA queries have been answered empty by then.
  if (has_hosts) {
    dns_rules.push_back(
        object({{"domain", strings(rules.vpn_hosts)}, {"action", "route"}, {"server", "public"}}));
  }
  dns_rules.push_back(std::move(fake_answer_rule));
  // The fake answer takes only A queries from the dns listener; other types for a site, such as
  // MX, get this far and go to the public server.
  if (has_sites) {
    dns_rules.push_back(object({{"domain", strings(direct.sites)}, {"action", "route"}, {"server", "public"}}));
  }
  // With corporate DNS, record types the fake answer does not cover, such as TXT, are asked of the
  // corporate server.
  if (matcher) {
    dns_rules.push_back(has_corporate_dns
                            ? with(*matcher, {{"action", "route"}, {"server", "corporate-dns"}})
                            : with(*matcher, {{"action", "predefined"}, {"rcode", "SERVFAIL"}}));
  }
  if (has_sites) {
    dns_rules.push_back(
        object({{"domain_suffix", strings(direct_suffixes)}, {"action", "route"}, {"server", "public"}}));
    dns_rules.push_back(
        object({{"domain_suffix", strings(direct.sites)}, {"action", "route"}, {"server", "ordinary"}}));
  }

  // Only the fake range and the listed addresses are routed into the tunnel; other traffic keeps
  // the system's own routes.
  std::vector<std::string> route_addresses{std::string(kFakeIpRange)};
  route_addresses.insert(route_addresses.end(), address_list.begin(), address_list.end());
  Array inbounds;
  inbounds.push_back(
      object({{"type", "direct"}, {"tag", "dns"}, {"listen", kListenAddress}, {"listen_port", kDnsPort}}));
  inbounds.push_back(object({
      {"type", "tun"},
      {"tag", "domains"},
      {"interface_name", kTunInterface},
      {"address", strings({kTunAddress})},
      {"mtu", kTunMtu},
      {"auto_route", true},
      {"dns_mode", "disabled"},
      {"route_address", strings(route_addresses)},
  }));
  // Shares the address of the dns listener but has its own port and tag, and the tag is what lets
  // the health rule tell the two apart.
  inbounds.push_back(object(
      {{"type", "direct"}, {"tag", "dns-health"}, {"listen", kListenAddress}, {"listen_port", kHealthDnsPort}}));

  // Sorted here, once: the file lists every object's keys by bytes whoever writes it.
  return json::sort_keys(object({
      {"log", object({{"level", "warn"}, {"timestamp", true}})},
      {"dns", object({{"servers", std::move(servers)},
                      {"rules", std::move(dns_rules)},
                      {"final", "public"},
                      {"strategy", "ipv4_only"}})},
      {"inbounds", std::move(inbounds)},
      {"outbounds", std::move(outbounds)},
      {"route", object({{"rules", std::move(route_rules)}, {"default_domain_resolver", "public"}})},
      {"experimental",
       object({{"cache_file", object({{"enabled", true}, {"path", cache_path}, {"store_fakeip", true}})}})},
  }));
}

// Expects keys already sorted, as build_engine_config returns them.
std::string write_engine_config(const json::Value& config) { return json::write_sorted_pretty(config); }

}  // namespace brivel::domain_routing::engine
