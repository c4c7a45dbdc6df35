#pragma once
// Facts that only the domain routing service (a higher layer) can give the network layer's checks:
// the corporate network it discovers behind another VPN interface, whether its resolver files are
// present, its last status and how it routes a host name. The service registers them once at
// start-up (install_routing_facts); until then each answer is the empty one stated below.
// Thread-safe: readers take a copy under a lock.
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "settings/model/direct_rules.h"
#include "settings/model/routing_status.h"

namespace brivel::network {

struct CorporateNetwork {
  std::string interface;             // the VPN interface every server is reached through
  std::vector<std::string> servers;  // dotted IPv4, at least one

  bool operator==(const CorporateNetwork&) const = default;
};

struct RoutingFacts {
  // The corporate DNS servers for `zones` found in the resolver list, leaving `ignored` aside.
  std::function<Result<std::optional<CorporateNetwork>>(const std::vector<std::string>& zones,
                                                        std::optional<std::string_view> ignored)>
      corporate_dns;
  // Whether the routing service's own resolver files are present.
  std::function<Result<bool>()> local_dns_rules;
  // The routing service's status as the application sees it.
  std::function<settings::Status()> routing_status;
  // Whether `host` (ASCII) goes direct under `rules`, with `corporate_zones` winning where deeper.
  std::function<bool(std::string_view host, const settings::DirectRules& rules,
                     const std::set<std::string>& corporate_zones)>
      routes_direct;
};

void install_routing_facts(RoutingFacts facts);

// Not registered: none.
Result<std::optional<CorporateNetwork>> read_corporate_dns(const std::vector<std::string>& zones,
                                                           std::optional<std::string_view> ignored);
// Not registered: the error "Служба маршрутизации не подключена".
Result<bool> local_dns_rules_present();
// Not registered: a status that is not ready.
settings::Status read_routing_status();
// Not registered: false.
bool routes_direct(std::string_view host, const settings::DirectRules& rules,
                   const std::set<std::string>& corporate_zones);

}  // namespace brivel::network
