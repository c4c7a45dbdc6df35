#pragma once
// Gives the network layer's checks the routing service's facts (network::install_routing_facts):
// corporate DNS discovery, the resolver files, the status and the direct-rule match. Called once at
// start-up on the main thread, before any check runs.
namespace brivel::domain_routing::service {

void install_service_routing_facts();

}  // namespace brivel::domain_routing::service
