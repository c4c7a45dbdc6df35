#pragma once
// Semantic versions (semver.org 2.0.0) as release manifests and the program state them:
// "MAJOR.MINOR.PATCH", an optional "-pre.release" and an optional "+build" (ignored when ordering).
// Plain values; any thread.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brivel::updates {

struct SemanticVersion {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre_release;  // identifiers between "-" and "+"; empty for a release

  // Precedence: numbers, then a release above its pre-releases, then the identifiers one by one
  // (numeric ones by value and below alphanumeric ones, a longer list above its prefix).
  std::strong_ordering operator<=>(const SemanticVersion& other) const;
  bool operator==(const SemanticVersion& other) const { return (*this <=> other) == 0; }
};

// Strict: no leading zeros, no empty identifiers, only [0-9A-Za-z-] in identifiers.
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

}  // namespace brivel::updates
