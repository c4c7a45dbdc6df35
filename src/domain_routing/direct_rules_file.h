#pragma once
// The user's direct rules as the settings window edits them (two plain texts, one for zones and one
// for sites and addresses) and as "direct-rules.json" in the data folder keeps them. Plain functions;
// any thread. The file is replaced atomically, so the routing service never reads half of it.
#include <filesystem>
#include <string>

#include "core/error.h"
#include "settings/model/direct_rules.h"

namespace brivel::domain_routing {

inline constexpr std::string_view kDirectRulesFile = "direct-rules.json";
// Per tab: zones on one, sites and addresses together on the other.
inline constexpr std::size_t kMaxRulesPerTab = 128;

struct DirectRulesText {
  std::string zones;
  std::string addresses;

  bool operator==(const DirectRulesText&) const = default;
};

// The first failing line ends the parse, zones before addresses.
Result<settings::DirectRules> parse_direct_rules_text(std::string_view zones, std::string_view addresses);

// Unicode names, set order, one per line, no final line break.
DirectRulesText direct_rules_text(const settings::DirectRules& rules);

// A missing file is empty rules; a file the editor could not have saved is refused.
Result<settings::DirectRules> load_direct_rules(const std::filesystem::path& path);
Result<void> save_direct_rules(const settings::DirectRules& rules, const std::filesystem::path& path);

}  // namespace brivel::domain_routing
