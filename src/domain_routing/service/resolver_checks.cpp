/*
 * Parses the text of a resolver list block by block and tells where names are sent, and picks the
 * name used to probe a corporate zone. Domains are normalised before they are compared, and blocks
 * after the main section are ignored. zones_resolve_via_servers gathers what next_resolver_domain
 * yields and lets the longest covering domain decide; probe_site_uses_local_dns applies the same
 * rule to a list it fetches itself. A failed tool run, or a name that no resolver covers, gives
 * false.
 */
#include "domain_routing/service/resolver_checks.h"

#include <algorithm>
#include <map>

#include <fmt/core.h>

#include "control/tool_runner.h"
#include "core/dns_name.h"
#include "domain_routing/dns_guard/dns_guard.h"
#include "domain_routing/service/resolver_files.h"
#include "domain_routing/service/resolver_list.h"
#include "network/text_lines.h"
#include "platform/tools.h"

namespace brivel::domain_routing::service {
namespace {

// `name` is `domain` or lies below it.
bool within(std::string_view name, std::string_view domain) {
  // The dot check keeps whole labels together: "mail.corp.test" is within "corp.test",
  // "mycorp.test" is not. The size test comes first so that the index cannot fall below zero.
  return name == domain ||
         (name.size() > domain.size() && name.ends_with(domain) && name[name.size() - domain.size() - 1] == '.');
}

bool strictly_within(std::string_view name, std::string_view domain) { return name != domain && within(name, domain); }

// A block that sends its names to the guard and nowhere else.
bool points_at_guard_only(std::string_view block) {
  std::optional<std::string_view> port = block_field(block, "port");
  // A block with no port fails, and so does one with a second nameserver, even a local one.
  return block_field(block, "nameserver[0]") == "127.0.0.1" && !block_field(block, "nameserver[1]") && port &&
         port_reads_as(*port, dns_guard::kGuardPort);
}

std::vector<std::string_view> main_blocks(std::string_view resolver_list) {
  return resolver_blocks(section_before(resolver_list, kAnyOtherHeading));
}

}  // namespace

// Two conditions must hold: each zone has a guard block of its own, and no block at or below a
// zone points elsewhere unless its domain is tolerated. in_force may also hold names below the
// zones, which std::includes accepts; it needs both ranges sorted, as std::set keeps them.
bool resolver_files_active(std::string_view resolver_list, const std::set<std::string>& zones,
                           const std::set<std::string>& tolerated) {
  std::set<std::string> in_force;
  std::set<std::string> conflicts;
  for (std::string_view block : main_blocks(resolver_list)) {
    std::optional<std::string_view> value = block_field(block, "domain");
    if (!value) continue;
    const std::string domain = normalize_resolver_domain(*value);
    if (std::none_of(zones.begin(), zones.end(), [&](const std::string& zone) { return within(domain, zone); })) {
      continue;
    }
    if (points_at_guard_only(block)) {
      in_force.insert(domain);
    } else if (!tolerated.contains(domain)) {
      conflicts.insert(domain);
    }
  }
  return conflicts.empty() && std::includes(in_force.begin(), in_force.end(), zones.begin(), zones.end());
}

std::optional<ResolverDomain> next_resolver_domain(const std::vector<std::string_view>& blocks, std::size_t& next,
                                                   const std::vector<std::string>& servers) {
  while (next < blocks.size()) {
    const std::string_view block = blocks[next++];
    const std::vector<std::string_view> nameservers = block_nameservers(block);
    // Skipped rather than returned as not ok, so a block that names no server cannot spoil the
    // verdict for its domain.
    if (nameservers.empty()) continue;
    std::optional<std::string_view> port = block_field(block, "port");
    const bool ok = (!port || *port == "53") &&
                    std::all_of(nameservers.begin(), nameservers.end(), [&](std::string_view server) {
                      return std::find(servers.begin(), servers.end(), server) != servers.end();
                    });
    return ResolverDomain{normalize_resolver_domain(block_field(block, "domain").value_or("")), ok};
  }
  return std::nullopt;
}

bool zones_resolve_via_servers(std::string_view resolver_list, const std::set<std::string>& zones,
                               const std::vector<std::string>& servers) {
  if (servers.empty()) return false;
  const std::vector<std::string_view> blocks = main_blocks(resolver_list);
  std::vector<ResolverDomain> items;
  std::size_t next = 0;
  while (std::optional<ResolverDomain> item = next_resolver_domain(blocks, next, servers)) items.push_back(*item);

  // Names below a zone that have a resolver of their own are checked too. With "corp.test" on the
  // right servers and "lab.corp.test" elsewhere, the second name joins the set, its 13-byte domain
  // beats the 9-byte one, and the result is false.
  std::set<std::string> names = zones;
  for (const ResolverDomain& item : items) {
    for (const std::string& zone : zones) {
      if (strictly_within(item.domain, zone)) names.insert(item.domain);
    }
  }
  // With no zones the empty name is checked instead, and only a block without a domain, the
  // default resolver, covers it.
  if (names.empty()) names.insert("");
  if (items.empty()) return false;

  for (const std::string& name : names) {
    std::size_t longest = 0;
    bool covered = false;
    bool ok = true;
    for (const ResolverDomain& item : items) {
      if (!item.domain.empty() && !within(name, item.domain)) continue;
      if (!covered || item.domain.size() > longest) {
        longest = item.domain.size();
        ok = item.ok;
      } else if (item.domain.size() == longest) {
        // Two domains of equal length that cover the same name are the same domain, so one wrong
        // block among them fails the name.
        ok = ok && item.ok;
      }
      covered = true;
    }
    if (!covered || !ok) return false;
  }
  return true;
}

bool probe_site_uses_local_dns(const std::set<std::string>& zones) {
  Result<control::ToolOutput> output = control::run_tool(tools::kScutil, {"--dns"}, control::kDefaultToolLimit);
  if (!output) return false;
  Result<std::string> text = control::tool_output_text(tools::kScutil, *output);
  if (!text) return false;

  std::optional<std::size_t> best;
  bool verdict = false;
  for (std::string_view block : main_blocks(*text)) {
    std::optional<std::string_view> value = block_field(block, "domain");
    if (!value) continue;
    const std::string domain = normalize_resolver_domain(*value);
    // A block for "ru" sets best to 2 and one for "ya.ru" raises it to 5; from then on blocks for
    // "ru" are skipped, whatever the order in the list.
    if (!within(kPublicProbeHost, domain) || (best && domain.size() < *best)) continue;
    // The count also catches a nameserver beyond index 1, which points_at_guard_only does not look
    // at.
    std::size_t nameserver_lines = 0;
    for (std::string_view line : network::text_lines(block)) {
      if (network::trim_white(line).starts_with("nameserver[")) ++nameserver_lines;
    }
    const bool passes = zones.contains(domain) && nameserver_lines == 1 && points_at_guard_only(block);
    verdict = best && domain.size() == *best ? verdict && passes : passes;
    best = domain.size();
  }
  return verdict;
}

// Zones are tried in ascending order. The finished name is classified by the rules because a
// direct zone can claim a name that looks corporate, and it is checked as a DNS name because the
// prefix makes it longer than the zone.
std::optional<std::string> find_zone_probe_name(const std::set<std::string>& zones, const RoutingRules& rules) {
  for (const std::string& zone : zones) {
    std::string name = fmt::format("brivel-check.{}", zone);
    if (is_dns_name(name) && classify_route_target(rules, name) == RouteTarget::Corporate) return name;
  }
  return std::nullopt;
}

std::string dns_stability_text(const std::optional<Error>& error) {
  return error ? error->chain() : "Проверяю устойчивость прямого DNS";
}

}  // namespace brivel::domain_routing::service
