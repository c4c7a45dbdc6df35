#pragma once
// An IPv4 address read from the dotted form that system programs print. Plain value.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brivel::network {

struct Ipv4Address {
  std::uint32_t value = 0;  // host byte order: 10.0.0.1 is 0x0A000001

  std::string to_string() const;  // canonical dotted form
  std::uint8_t octet(int index) const { return static_cast<std::uint8_t>(value >> (24 - 8 * index)); }
  auto operator<=>(const Ipv4Address&) const = default;
};

// Exactly four decimal numbers 0 to 255 joined by dots, no leading zeros, nothing around them.
std::optional<Ipv4Address> parse_ipv4(std::string_view text);

// The message of a failed parse_ipv4, for use as a cause.
inline constexpr std::string_view kIpv4SyntaxError = "invalid IPv4 address syntax";

}  // namespace brivel::network
