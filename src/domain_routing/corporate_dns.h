#pragma once
// CorporateDns: which DNS servers answer for the corporate zones and through which VPN interface
// they are reached, as discovered from the system's resolver list or read from the Cisco service.
// Plain value.
#include <set>
#include <string>
#include <vector>

namespace brivel::domain_routing {

struct CorporateDns {
  std::string interface;             // the VPN-style interface the route to every server leaves by
  std::vector<std::string> servers;  // dotted IPv4 texts, ascending by bytes, at least one
  std::set<std::string> domains;     // ASCII zones these servers answer; empty on a default resolver
  bool discovered = false;           // found in the resolver list rather than the Cisco service

  bool operator==(const CorporateDns&) const = default;
};

}  // namespace brivel::domain_routing
