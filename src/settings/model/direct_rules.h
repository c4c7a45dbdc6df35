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
#include "core/json_record.h"

namespace brivel::settings {

// One IPv4 address; ordered by numeric value.
class Ipv4Address {
 public:
  constexpr Ipv4Address() = default;
  constexpr explicit Ipv4Address(std::uint32_t value) : value_(value) {}
  // Strict dotted quad: four decimal parts 0 to 255, no leading zeros, nothing else.
  static std::optional<Ipv4Address> parse(std::string_view text);
  std::uint32_t value() const { return value_; }
  std::string text() const;
  auto operator<=>(const Ipv4Address&) const = default;

 private:
  std::uint32_t value_ = 0;
};

}  // namespace brivel::settings

namespace brivel::json {

// Addresses travel as strict dotted text.
template <>
struct Codec<settings::Ipv4Address> {
  static bool read(Reader& r, settings::Ipv4Address& out);
  static void write(Writer& w, const settings::Ipv4Address& address) { w.string(address.text()); }
};

}  // namespace brivel::json

namespace brivel::settings {

struct DirectRules {
  std::set<std::string> zones;  // ASCII zones; each covers itself and every name under it
  std::set<std::string> sites;  // ASCII host names; each covers only itself
  std::set<Ipv4Address> ips;

  bool operator==(const DirectRules&) const = default;
};

// The record binder's declaration, also for records that hold DirectRules (the routing status).
inline const auto& json_record(const DirectRules*) {
  using namespace brivel::json;
  static const auto r = record<DirectRules>("DirectRules", Unknown::Reject, field("zones", &DirectRules::zones),
                                            field("sites", &DirectRules::sites), field("ips", &DirectRules::ips));
  return r;
}

bool direct_rules_equal(const DirectRules& a, const DirectRules& b);

// Pretty, two-space indentation, no final line break.
std::string serialize_direct_rules(const DirectRules& rules);
// The value alone, at the writer's nesting level, for records that embed the rules.
void write_direct_rules_pretty(const DirectRules& rules, std::string& out, int level);
void write_direct_rules_compact(const DirectRules& rules, std::string& out);

// All three keys required, unknown or repeated keys refused, repeats in a set collapse, only white
// space may follow. The array form [zones, sites, ips] is accepted too.
Result<DirectRules> parse_direct_rules(std::string_view bytes);

}  // namespace brivel::settings
