#pragma once
// The rows of "netstat -rn -f inet" as the routing service reads them: a destination column as an
// IPv4 network, and which wanted addresses another interface's route already claims. Pure; any
// thread.
#include <cstdint>
#include <optional>
#include <set>
#include <string_view>

#include "core/error.h"
#include "settings/model/direct_rules.h"

namespace brivel::domain_routing::service {

struct Ipv4Network {
  std::uint32_t address = 0;  // host byte order, already masked
  std::uint32_t mask = 0;     // the leading `prefix` bits set
  int prefix = 0;

  bool contains(settings::Ipv4Address ip) const { return (ip.value() & mask) == address; }
  bool operator==(const Ipv4Network&) const = default;
};

// "10" is 10.0.0.0/8, "192.168.1.5" a /32, "198.19/16" 198.19.0.0/16. "default" is the caller's.
Result<Ipv4Network> parse_route_destination(std::string_view destination);

// Removes from `addresses` every address that a row of `table` on another interface covers (not
// `ignored_interface`, not the engine's). An unscoped default route on a utun empties the set.
Result<void> parse_ipv4_routes(std::set<settings::Ipv4Address>& addresses, std::string_view table,
                               std::optional<std::string_view> ignored_interface);

// "netstat -rn -f inet" through the tool runner (12 s).
Result<std::string> read_ipv4_route_table();

}  // namespace brivel::domain_routing::service
