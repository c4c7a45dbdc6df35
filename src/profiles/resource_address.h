#pragma once
// ResourceAddress: one corporate resource of a profile's reachability checks, parsed from what the
// user typed, with one canonical text per resource. Values only.
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace brivel::profiles {

enum class ResourceScheme : std::uint8_t { Https, Ssh, Tcp };

inline constexpr std::size_t kMaxResourceChecks = 8;

struct ResourceAddress {
  ResourceScheme scheme = ResourceScheme::Https;
  std::string host;  // a DNS name in ASCII lower case
  std::uint16_t port = 443;

  // "https://portal.corp.example:443": two texts naming the same resource share it.
  std::string canonical() const;
  bool operator==(const ResourceAddress&) const = default;
};

std::string_view scheme_word(ResourceScheme scheme);

// Parses one text; `seen` holds the canonical texts met earlier in the same list and gains this one.
Result<ResourceAddress> parse_resource_address(std::string_view text, std::set<std::string>& seen);

// At most 8 texts, each valid and none naming a resource twice; the first failure wins.
Result<std::vector<ResourceAddress>> parse_resource_checks(const std::vector<std::string>& texts);

}  // namespace brivel::profiles
