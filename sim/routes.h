#pragma once
// The simulated kernel's view of the world's IPv4 routes: parsing their destinations and choosing
// the route the kernel would use for one address.
#include <cstdint>
#include <optional>
#include <string_view>

#include "sim/world.h"

namespace brivel::sim {

struct Prefix {
  std::uint32_t address = 0;  // host byte order
  int length = 0;             // 0 to 32

  std::uint32_t mask() const { return length == 0 ? 0 : ~std::uint32_t{0} << (32 - length); }
};

// "default" is 0.0.0.0/0; an address alone is a /32.
std::optional<Prefix> parse_prefix(std::string_view destination);
std::optional<std::uint32_t> parse_address(std::string_view text);
std::string dotted(std::uint32_t address);

// The interface's index on the simulated Mac: lo0 1, enN 6+N ("link#6" is en0 in its tables),
// utunN 20+N; 0 for other names.
std::uint32_t interface_index(std::string_view name);

// The unscoped route the kernel picks for `destination` ("default" or an address): for "default"
// the 0.0.0.0/0 route, otherwise the longest matching prefix; the first such route in the world.
const Route* lookup_route(const World& world, std::string_view destination);

}  // namespace brivel::sim
