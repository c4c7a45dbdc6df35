#pragma once
// DirectRules: the user's direct-routing rules (zones, exact sites, IPv4 addresses that leave the Mac
// directly) and their JSON form, pretty in "direct-rules.json" and compact inside the routing status.
// Plain value; copies are deep.
#include <compare>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/error.h"

namespace brivel::settings {

// One IPv4 address; ordered by numeric value.
class Ipv4Address {
 public:
  constexpr explicit Ipv4Address(std::uint32_t value) : value_(value) {}
  // Strict dotted quad: four decimal parts 0 to 255, no leading zeros, nothing else.
  static std::optional<Ipv4Address> parse(std::string_view text);
  std::uint32_t value() const { return value_; }
  std::string text() const;
  auto operator<=>(const Ipv4Address&) const = default;

 private:
  std::uint32_t value_;
};

struct DirectRules {
  std::set<std::string> zones;  // ASCII zones; each covers itself and every name under it
  std::set<std::string> sites;  // ASCII host names; each covers only itself
  std::set<Ipv4Address> ips;

  bool operator==(const DirectRules&) const = default;
};

bool direct_rules_equal(const DirectRules& a, const DirectRules& b);

// Pretty, two-space indentation, no final line break.
std::string serialize_direct_rules(const DirectRules& rules);
// The pretty key `applied_rules` is written by the status record; these append the value only.
void write_direct_rules_pretty(const DirectRules& rules, std::string& out, int level);
void write_direct_rules_compact(const DirectRules& rules, std::string& out);

// All three keys required, unknown or repeated keys refused, repeats in a set collapse, only white
// space may follow. The array form [zones, sites, ips] is accepted too.
Result<DirectRules> parse_direct_rules(std::string_view bytes);

}  // namespace brivel::settings
