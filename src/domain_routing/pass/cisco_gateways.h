#pragma once
// The routing service's Cisco steps: while the AmneziaWG tunnel carries everything, the Cisco
// client's gateways are resolved past the tunnel, written into "/etc/hosts", pinned by host routes
// through the physical gateway and admitted in AmneziaVPN's firewall tables; once the connection is
// up the corporate DNS servers are sent through the Cisco interface and the service's DNS override
// is taken away. Every change lands in the user's switch journal (phase "automatic", or
// "corporate-dns" when only the override is held), so any later operation can roll it back.
// Runs on the daemon's evaluation thread under the pass's operation context, holding the operation lock.
#include <sys/types.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "config/config.h"
#include "core/error.h"
#include "domain_routing/corporate_dns.h"
#include "domain_routing/pass/login_tracker.h"

namespace brivel::domain_routing::pass {

struct GatewayInputs {
  uid_t uid = 0;
  std::string gateway;    // the physical default gateway of this pass
  std::string interface;  // and its interface
  config::Config profile;
  std::optional<CorporateDns> corporate;
  std::optional<std::string> amnezia_interface;
  std::set<std::string> amnezia_servers;
};

Result<void> prepare_cisco_gateways(const GatewayInputs& inputs, LoginTracker& tracker);

// Takes the Cisco service's DNS override away while the corporate DNS scope is held; journaled in
// phase "corporate-dns" and closed again when nothing had to be removed.
Result<void> release_corporate_dns_override(uid_t uid, const config::Config& profile, std::string_view interface,
                                            const std::vector<std::string>& corporate_servers);

}  // namespace brivel::domain_routing::pass
