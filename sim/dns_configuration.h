#pragma once
// scutil --dns of the simulated Mac: the resolver configuration that configd builds from the
// dynamic store and the files of /etc/resolver, printed in macOS's layout.
//
// Main list ("DNS configuration"), in this order:
//   - supplemental resolvers: one per "SupplementalMatchDomains" entry of each service's
//     State:/Network/Service/ID/DNS (an empty entry gives a resolver without a domain), with the
//     service's servers and interface, flags "Supplemental, Request A records", order 100000 up;
//   - the default resolver from State:/Network/Global/DNS on the primary interface (no order line,
//     as macOS 13 and later print it);
//   - the multicast-DNS resolvers every Mac has ("local", "254.169.in-addr.arpa", ...);
//   - one resolver per file of /etc/resolver (resolver(5): nameserver, port, domain, search,
//     search_order, timeout, options), its domain the file's name unless the file names one.
// Scoped list ("DNS configuration (for scoped queries)"): one resolver per service that has DNS
// servers and an interface, the primary service first, flags "Scoped, Request A records".
#include <filesystem>
#include <string>
#include <vector>

#include "core/error.h"
#include "sim/programs.h"

namespace brivel::sim {

struct DnsResolver {
  std::string domain;
  std::vector<std::string> search;
  std::vector<std::string> nameservers;
  std::string port;
  std::string options;
  std::string timeout;
  std::string interface;  // printed as "if_index : N (interface)"
  std::string flags;
  std::string reach;  // "0x00000002 (Reachable)"
  std::string order;

  bool operator==(const DnsResolver&) const = default;
};

struct DnsConfiguration {
  std::vector<DnsResolver> main;
  std::vector<DnsResolver> scoped;
};

// The configuration from the current sysroot's store and "/etc/resolver".
Result<DnsConfiguration> read_dns_configuration();

// Parses one /etc/resolver file named `name` (resolver(5)).
DnsResolver parse_resolver_file(const std::string& name, std::string_view text);

// scutil --dns
Reply scutil_dns(World& world);

namespace formats {
std::string scutil_dns(const DnsConfiguration& configuration);
}  // namespace formats

}  // namespace brivel::sim
