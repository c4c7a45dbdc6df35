/*
 * Builds the name sets of a routing pass and decides from them whether a host or address goes
 * direct, into the corporate network or neither. normalize_domains fills the profile's side and
 * leaves `direct` to the caller; classify_route_target converts its input to ASCII and asks
 * match_direct_rule before the public zones. Names are compared as plain text, so the sets must
 * already hold converted names.
 */
#include "domain_routing/routing_rules.h"

#include <algorithm>
#include <optional>

#include "domain_routing/rule_domain.h"

namespace brivel::domain_routing {

bool is_public_zone(std::string_view name) {
  return std::find(kPublicZones.begin(), kPublicZones.end(), name) != kPublicZones.end();
}

// Tests the full name, then drops the leftmost label on each turn. With direct "group.example" and
// corporate "in.group.example", the name "a.in.group.example" misses once and then stops at the
// corporate zone, before the direct one is reached. A site is compared before the walk, so it
// covers just itself.
RouteTarget match_direct_rule(const settings::DirectRules& direct, std::string_view name,
                              const std::set<std::string>& corporate_zones) {
  if (direct.sites.contains(std::string(name))) return RouteTarget::Direct;
  std::string_view current = name;
  while (true) {
    const std::string key(current);
    if (direct.zones.contains(key)) return RouteTarget::Direct;
    if (corporate_zones.contains(key)) return RouteTarget::Corporate;
    const std::size_t dot = current.find('.');
    if (dot == std::string_view::npos) return RouteTarget::Unmatched;
    current.remove_prefix(dot + 1);
  }
}

RouteTarget classify_route_target(const RoutingRules& rules, std::string_view target) {
  if (target.size() <= 15) {
    if (std::optional<settings::Ipv4Address> address = settings::Ipv4Address::parse(target)) {
      return rules.direct.ips.contains(*address) ? RouteTarget::Direct : RouteTarget::Unmatched;
    }
  }
  Result<std::string> ascii = strict_ascii_name(target);
  if (!ascii || ascii->empty()) return RouteTarget::Unmatched;
  // Has to come before the zone walk: "vpn.corp.example" would otherwise match the corporate zone
  // "corp.example".
  if (rules.vpn_hosts.contains(*ascii)) return RouteTarget::Direct;
  if (RouteTarget found = match_direct_rule(rules.direct, *ascii, rules.corporate_zones);
      found != RouteTarget::Unmatched) {
    return found;
  }
  // Tried last, so a corporate zone "corp.ru" keeps "git.corp.ru" although "ru" is public.
  for (std::string_view zone : kPublicZones) {
    if (*ascii == zone || is_strictly_under(*ascii, zone)) return RouteTarget::Direct;
  }
  return RouteTarget::Unmatched;
}

std::set<std::string> find_direct_conflicts(const RoutingRules& rules) {
  std::set<std::string> conflicts;
  for (const std::string& zone : rules.corporate_zones) {
    // A zone in both sets is not reported; match_direct_rule sends it direct.
    if (rules.direct.zones.contains(zone)) continue;
    for (const std::string& direct : rules.direct.zones) {
      if (is_strictly_under(zone, direct)) {
        conflicts.insert(zone);
        break;
      }
    }
  }
  return conflicts;
}

RoutingRules normalize_domains(const config::Config& config, const std::set<std::string>& extra) {
  RoutingRules rules;
  auto add_zone = [&](std::string_view entry) {
    Result<std::string> ascii = strict_ascii_name(entry);
    // A longer zone could have no resolver file: left out, as direct rules refuse it.
    if (ascii && !ascii->empty() && ascii->size() <= kMaxZoneBytes && valid_zone_name(*ascii)) {
      rules.corporate_zones.insert(*ascii);
    }
  };
  for (const std::string& entry : config.corporate_resources) add_zone(entry);
  for (const std::string& entry : extra) add_zone(entry);
  for (const std::string& entry : config.vpn_hosts) {
    Result<std::string> ascii = strict_ascii_name(entry);
    if (ascii && !ascii->empty() && ascii->size() <= kMaxZoneBytes) rules.vpn_hosts.insert(*ascii);
  }
  return rules;
}

std::set<std::string> collect_routed_zones(const RoutingRules& rules) {
  std::set<std::string> zones = rules.corporate_zones;
  zones.insert(rules.vpn_hosts.begin(), rules.vpn_hosts.end());
  for (std::string_view zone : kPublicZones) zones.emplace(zone);
  zones.insert(rules.direct.zones.begin(), rules.direct.zones.end());
  zones.insert(rules.direct.sites.begin(), rules.direct.sites.end());
  return zones;
}

}  // namespace brivel::domain_routing
