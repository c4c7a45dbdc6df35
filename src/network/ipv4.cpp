/*
 * Converts between dotted IPv4 text and a single 32-bit number, leaving the syntax check to the
 * core text parser.
 */
#include "network/ipv4.h"

#include <fmt/core.h>

#include "core/text.h"

namespace brivel::network {

std::string Ipv4Address::to_string() const {
  return fmt::format("{}.{}.{}.{}", octet(0), octet(1), octet(2), octet(3));
}

std::optional<Ipv4Address> parse_ipv4(std::string_view text) {
  std::optional<std::array<std::uint8_t, 4>> octets = text::parse_ipv4(text);
  if (!octets) return std::nullopt;
  // Each octet is widened before shifting; otherwise 192 << 24 would be computed in a signed int.
  return Ipv4Address{(std::uint32_t{(*octets)[0]} << 24) | (std::uint32_t{(*octets)[1]} << 16) |
                     (std::uint32_t{(*octets)[2]} << 8) | std::uint32_t{(*octets)[3]}};
}

}  // namespace brivel::network
