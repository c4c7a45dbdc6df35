/*
 * Turns IPv4 destination text into numbers and picks the route for an address by longest prefix.
 * Addresses keep their first octet in the top byte, so a mask applies with a plain AND.
 * lookup_route parses its argument once and each route's destination afresh on every call, so it
 * follows changes to the world without any cache.
 */
#include "sim/routes.h"

#include <fmt/core.h>

#include "core/text.h"

namespace brivel::sim {

std::optional<std::uint32_t> parse_address(std::string_view text) {
  std::optional<std::array<std::uint8_t, 4>> octets = text::parse_ipv4(text);
  if (!octets) return std::nullopt;
  return (std::uint32_t{(*octets)[0]} << 24) | (std::uint32_t{(*octets)[1]} << 16) | (std::uint32_t{(*octets)[2]} << 8) |
         std::uint32_t{(*octets)[3]};
}

std::string dotted(std::uint32_t address) {
  return fmt::format("{}.{}.{}.{}", address >> 24, (address >> 16) & 0xff, (address >> 8) & 0xff, address & 0xff);
}

std::uint32_t interface_index(std::string_view name) {
  auto number = [](std::string_view digits) -> std::optional<std::uint32_t> {
    // The checks keep stoul from throwing and the index small: "utun4" gives 20 + 4 = 24, while
    // "en" and "en0x" give 0.
    if (digits.empty() || digits.size() > 4 || digits.find_first_not_of("0123456789") != std::string_view::npos) {
      return std::nullopt;
    }
    return static_cast<std::uint32_t>(std::stoul(std::string(digits)));
  };
  if (name == "lo0") return 1;
  if (name.starts_with("utun")) return number(name.substr(4)).transform([](std::uint32_t n) { return 20 + n; }).value_or(0);
  if (name.starts_with("en")) return number(name.substr(2)).transform([](std::uint32_t n) { return 6 + n; }).value_or(0);
  return 0;
}

std::optional<Prefix> parse_prefix(std::string_view destination) {
  if (destination == "default") return Prefix{0, 0};
  std::size_t slash = destination.find('/');
  // Without a slash, find returns npos, substr takes the whole text and the length stays 32.
  std::optional<std::uint32_t> address = parse_address(destination.substr(0, slash));
  if (!address) return std::nullopt;
  int length = 32;
  if (slash != std::string_view::npos) {
    std::string_view bits = destination.substr(slash + 1);
    if (bits.empty() || bits.size() > 2 || bits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    length = std::stoi(std::string(bits));
    if (length > 32) return std::nullopt;
  }
  return Prefix{*address, length};
}

const Route* lookup_route(const World& world, std::string_view destination) {
  const Route* best = nullptr;
  // Starting below 0 lets a /0 route win when nothing longer matches; the strict comparison
  // further down keeps the first of equal lengths.
  int best_length = -1;
  std::optional<std::uint32_t> target;
  if (destination != "default") {
    target = parse_address(destination);
    if (!target) return nullptr;
  }
  for (const Route& route : world.routes) {
    if (route.flags.find('I') != std::string::npos) continue;  // scoped routes serve only their interface
    std::optional<Prefix> prefix = parse_prefix(route.destination);
    if (!prefix) continue;
    bool matches = target ? (*target & prefix->mask()) == (prefix->address & prefix->mask()) : prefix->length == 0;
    if (matches && prefix->length > best_length) {
      best = &route;
      best_length = prefix->length;
    }
  }
  return best;
}

}  // namespace brivel::sim
