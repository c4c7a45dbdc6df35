#pragma once
// Learned domains: every corporate domain the corporate connection has announced, remembered per
// Cisco connection and set of VPN host names in "learned.json" in the routing folder, so that the
// corporate zones stay routed while that connection is down. Each pass of the routing daemon builds
// its routing rule set here. Only the daemon's evaluation loop calls it.
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "config/config.h"
#include "core/error.h"
#include "domain_routing/corporate_dns.h"
#include "domain_routing/routing_rules.h"

namespace brivel::domain_routing {

inline constexpr std::string_view kLearnedFile = "learned.json";
// Bounds that keep the file far below the 1 MiB read limit (about 330 KiB with the longest keys and
// names), so it can never grow into a file every later pass fails on. The newest knowledge is kept.
inline constexpr std::size_t kMaxLearnedProfiles = 8;
inline constexpr std::size_t kMaxLearnedDomainsPerProfile = 128;

// Key text -> learned names, sorted by bytes. Keys are compact JSON [vpn_service or null, vpn_hosts].
using LearnedDomains = std::map<std::string, std::set<std::string>>;

std::string learned_key(const config::Config& config);

Result<LearnedDomains> parse_learned_domains(std::string_view bytes);
std::string serialize_learned_domains(const LearnedDomains& learned);

// Learns what `corporate_dns` announces for this profile and returns the pass's rule set (its
// `direct` empty), from "learned.json" in the routing folder.
Result<RoutingRules> update_learned_domains(const config::Config& config,
                                            const std::optional<CorporateDns>& corporate_dns);
// The same with the file's actual path given.
Result<RoutingRules> update_learned_domains(const config::Config& config,
                                            const std::optional<CorporateDns>& corporate_dns,
                                            const std::filesystem::path& file);

}  // namespace brivel::domain_routing
