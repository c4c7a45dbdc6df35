#pragma once
// Learned domains: every corporate domain the corporate connection has announced, remembered per
// Cisco connection and set of VPN host names in "learned.json" in the routing folder, so that the
// corporate zones stay routed while that connection is down. Each pass of the routing daemon builds
// its routing rule set here. Only the daemon's evaluation loop calls it.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "core/error.h"
#include "domain_routing/corporate_dns.h"
#include "domain_routing/routing_rules.h"

namespace brivel::domain_routing {

inline constexpr std::string_view kLearnedFile = "learned.json";
// Bounds of what is written, keeping the file far below the 1 MiB read limit (about 330 KiB with
// the longest keys and names), so it can never grow into a file every later pass fails on. A pass's
// rule set is never bounded: it holds every name read and every name announced.
inline constexpr std::size_t kMaxLearnedProfiles = 8;
inline constexpr std::size_t kMaxLearnedDomainsPerProfile = 128;

// One profile's names, sorted by bytes. The key is compact JSON [vpn_service or null, vpn_hosts].
struct LearnedEntry {
  std::string key;
  std::set<std::string> domains;
  bool operator==(const LearnedEntry&) const = default;
};

// The file's entries, the profile used longest ago first: the order of the object's keys carries
// the use, so the bound drops the profiles unused the longest. A key given twice keeps its last
// value, at the place of its last mention.
struct LearnedDomains {
  std::vector<LearnedEntry> entries;
  const LearnedEntry* find(std::string_view key) const;
  bool operator==(const LearnedDomains&) const = default;
};

std::string learned_key(const config::Config& config);

Result<LearnedDomains> parse_learned_domains(std::string_view bytes);
std::string serialize_learned_domains(const LearnedDomains& learned);

// Learns what `corporate_dns` announces for this profile and returns the pass's rule set (its
// `direct` empty), from "learned.json" in the routing folder. The file is written when a name was
// learned, or when a profile with learned names comes back into use (its entry moves last).
Result<RoutingRules> update_learned_domains(const config::Config& config,
                                            const std::optional<CorporateDns>& corporate_dns);
// The same with the file's actual path given.
Result<RoutingRules> update_learned_domains(const config::Config& config,
                                            const std::optional<CorporateDns>& corporate_dns,
                                            const std::filesystem::path& file);

}  // namespace brivel::domain_routing
