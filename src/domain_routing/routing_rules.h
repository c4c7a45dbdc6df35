#pragma once
// The routing rule set of one pass: the profile's corporate zones and VPN host names joined with the
// user's direct rules, and the matching of a name or an address against it. Plain functions on
// values; any thread.
#include <array>
#include <set>
#include <string>
#include <string_view>

#include "config/config.h"
#include "settings/model/direct_rules.h"

namespace brivel::domain_routing {

// Always direct, never stored among the user's zones; in this order everywhere they are listed.
inline constexpr std::array<std::string_view, 8> kPublicZones = {
    "ru", "xn--p1ai", "su", "xn--p1acf", "moscow", "xn--80adxhks", "tatar", "xn--d1acj3b"};

bool is_public_zone(std::string_view name);

struct RoutingRules {
  std::set<std::string> corporate_zones;  // ASCII zones of the corporate network
  std::set<std::string> vpn_hosts;        // ASCII Cisco gateway names; each covers only itself
  settings::DirectRules direct;

  bool operator==(const RoutingRules&) const = default;
};

enum class RouteTarget { Direct, Corporate, Unmatched };

// `name` is already in ASCII form. The most specific zone wins; at one depth a direct zone wins.
RouteTarget match_direct_rule(const settings::DirectRules& direct, std::string_view name,
                              const std::set<std::string>& corporate_zones);

// A host name in any form, or a dotted IPv4 address.
RouteTarget classify_route_target(const RoutingRules& rules, std::string_view target);

// Corporate zones shadowed by a direct zone above them.
std::set<std::string> find_direct_conflicts(const RoutingRules& rules);

// The profile's names (and `extra` zones) in valid ASCII form; entries that fail are skipped.
RoutingRules normalize_domains(const config::Config& config, const std::set<std::string>& extra);

// Every name the local DNS chain answers for.
std::set<std::string> collect_routed_zones(const RoutingRules& rules);

}  // namespace brivel::domain_routing
