#pragma once
// Profiles: the user's named connection profiles (1 to 32, one active) as "profiles.json" keeps
// them, their JSON forms and the checks of a list. Plain values; copies are deep.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "core/error.h"
#include "core/json_record.h"

namespace brivel::profiles {

inline constexpr std::size_t kMaxProfiles = 32;
inline constexpr std::size_t kMaxProfileNameCharacters = 80;
inline constexpr std::string_view kDefaultProfileName = "Основной";

struct NamedProfile {
  std::string name;
  config::Config config;
  std::vector<std::string> resource_checks;  // left out of the JSON when empty

  bool operator==(const NamedProfile&) const = default;
};

struct Profiles {
  std::uint32_t version = 1;
  std::uint64_t active = 0;  // index into items
  std::vector<NamedProfile> items;

  bool operator==(const Profiles&) const = default;
};

inline const auto& json_record(const NamedProfile*) {
  using namespace json;
  static const auto layout = record<NamedProfile>(
      "NamedProfile", Unknown::Reject, field("name", &NamedProfile::name), field("config", &NamedProfile::config),
      field("resource_checks", &NamedProfile::resource_checks).or_default().omit_if_empty());
  return layout;
}

inline const auto& json_record(const Profiles*) {
  using namespace json;
  static const auto layout = record<Profiles>("Profiles", Unknown::Reject, field("version", &Profiles::version),
                                            field("active", &Profiles::active), field("items", &Profiles::items));
  return layout;
}

// Readers check the shape only; the validations below check the rules.
Result<Profiles> parse_profiles(std::string_view bytes);
Result<NamedProfile> parse_named_profile_value(const json::Value& value);

std::string serialize_profiles_pretty(const Profiles& profiles);
void serialize_profiles(const Profiles& profiles, std::string& out);
void serialize_named_profile(const NamedProfile& profile, std::string& out);

// Version 1, one profile "Основной" with `config`, active.
Profiles default_profiles(const config::Config& config);

// The list's shape and its names (trimmed, 1 to 80 characters, unique ignoring case).
Result<void> validate_profile_list(const Profiles& profiles);
// validate_profile_list, then each profile's resource checks and Config, named in the context.
Result<void> validate_profiles(const Profiles& profiles);
// The validated Config of the active profile; other profiles are not looked at.
Result<config::Config> active_config(const Profiles& profiles);

}  // namespace brivel::profiles
