/*
 * Holds one process-wide set of callbacks, through which the network layer asks a higher layer
 * without depending on it. Each reader copies the set, then calls its callback or gives a
 * fallback.
 */
#include "network/routing_facts.h"

#include <mutex>

namespace brivel::network {
namespace {

std::mutex facts_lock;

// Returns a reference to the shared object, so callers must hold facts_lock while they use it.
RoutingFacts& registered() {
  static RoutingFacts facts;
  return facts;
}

// The copy lets callbacks run after the lock is released; one that calls back into these functions
// would otherwise deadlock.
RoutingFacts current() {
  std::lock_guard lock(facts_lock);
  return registered();
}

}  // namespace

void install_routing_facts(RoutingFacts facts) {
  std::lock_guard lock(facts_lock);
  registered() = std::move(facts);
}

Result<std::optional<CorporateNetwork>> read_corporate_dns(const std::vector<std::string>& zones,
                                                           std::optional<std::string_view> ignored) {
  RoutingFacts facts = current();
  if (!facts.corporate_dns) return std::optional<CorporateNetwork>();
  return facts.corporate_dns(zones, ignored);
}

Result<bool> local_dns_rules_present() {
  RoutingFacts facts = current();
  if (!facts.local_dns_rules) return fail("Служба маршрутизации не подключена");
  return facts.local_dns_rules();
}

settings::Status read_routing_status() {
  RoutingFacts facts = current();
  if (!facts.routing_status) return settings::Status{};
  return facts.routing_status();
}

bool routes_direct(std::string_view host, const settings::DirectRules& rules,
                   const std::set<std::string>& corporate_zones) {
  RoutingFacts facts = current();
  // Calling an empty std::function throws, so it is tested first.
  return facts.routes_direct && facts.routes_direct(host, rules, corporate_zones);
}

}  // namespace brivel::network
