/*
 * Fills a set of four callbacks with lambdas that forward to this module's functions, then hands
 * the whole set to the network code in one call. The lambdas capture nothing, so each question is
 * answered by a new call to the function behind it when a check asks.
 */
#include "domain_routing/service/routing_facts_source.h"

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain_routing/routing_rules.h"
#include "domain_routing/service/corporate_dns_discovery.h"
#include "domain_routing/service/resolver_files.h"
#include "domain_routing/service/routing_status_reader.h"
#include "network/routing_facts.h"

namespace brivel::domain_routing::service {

void install_service_routing_facts() {
  network::RoutingFacts facts;
  facts.corporate_dns = [](const std::vector<std::string>& zones, std::optional<std::string_view> ignored)
      -> Result<std::optional<network::CorporateNetwork>> {
    // Three outcomes stay apart: an error passes through, success without a network becomes an
    // empty optional, and a found network is converted.
    Result<std::optional<CorporateDns>> found = read_corporate_dns(zones, ignored);
    if (!found) return fail(found.error());
    if (!*found) return std::optional<network::CorporateNetwork>();
    // Only the interface and the servers cross over; the rest of the discovery result is dropped.
    return std::optional<network::CorporateNetwork>(
        network::CorporateNetwork{std::move((*found)->interface), std::move((*found)->servers)});
  };
  facts.local_dns_rules = [] { return local_dns_rules_present(); };
  facts.routing_status = [] { return read_routing_status(); };
  facts.routes_direct = [](std::string_view host, const settings::DirectRules& rules,
                           const std::set<std::string>& corporate_zones) {
    return match_direct_rule(rules, host, corporate_zones) == RouteTarget::Direct;
  };
  network::install_routing_facts(std::move(facts));
}

}  // namespace brivel::domain_routing::service
