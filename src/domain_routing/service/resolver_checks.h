#pragma once
// Checks on the live resolver list ("/usr/sbin/scutil --dns") for the evaluation pass and the
// health checks: whether the service's resolver files are in force, whether the corporate zones are
// answered only by the corporate servers, whether the public probe site goes to the DNS guard; and
// the probe name for a corporate zone. Pure but for probe_site_uses_local_dns, which runs scutil.
#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "domain_routing/routing_rules.h"

namespace brivel::domain_routing::service {

// The public site whose name the health checks resolve; it lies under a built-in public zone.
inline constexpr std::string_view kPublicProbeHost = "ya.ru";

bool resolver_files_active(std::string_view resolver_list, const std::set<std::string>& zones,
                           const std::set<std::string>& tolerated);

// One main-section block that has a "nameserver[0]": its normalised domain (empty for none) and
// whether every nameserver is one of `servers` and the port is absent or 53.
struct ResolverDomain {
  std::string domain;
  bool ok = false;
};
// From `next` on; `next` moves past the block returned.
std::optional<ResolverDomain> next_resolver_domain(const std::vector<std::string_view>& blocks, std::size_t& next,
                                                   const std::vector<std::string>& servers);
bool zones_resolve_via_servers(std::string_view resolver_list, const std::set<std::string>& zones,
                               const std::vector<std::string>& servers);

bool probe_site_uses_local_dns(const std::set<std::string>& zones);
std::optional<std::string> find_zone_probe_name(const std::set<std::string>& zones, const RoutingRules& rules);
std::string dns_stability_text(const std::optional<Error>& error);

}  // namespace brivel::domain_routing::service
