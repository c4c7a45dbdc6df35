/*
 * Turns the profile list into JSON and back and checks its rules. Parsing applies the record
 * layouts and so settles only the shape; a caller must validate the result before relying on it.
 * The checks build on each other: validate_profile_list covers the list and its names,
 * validate_profiles adds every profile's contents, and active_config adds the active Config alone.
 * None of them changes the profiles it is given.
 */
#include "profiles/profiles.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/text.h"
#include "profiles/resource_address.h"

namespace brivel::profiles {
namespace {

// The limits are spelled out in this text and the next, so they must change together with
// kMaxProfiles and kMaxProfileNameCharacters.
constexpr std::string_view kListMessage =
    "Некорректный список профилей: требуется от 1 до 32 профилей и выбранный активный профиль";
constexpr std::string_view kNamesMessage = "Имена профилей должны быть уникальными, от 1 до 80 символов";

}  // namespace

Result<Profiles> parse_profiles(std::string_view bytes) { return json::read_record<Profiles>(bytes); }

Result<NamedProfile> parse_named_profile_value(const json::Value& value) {
  return json::read_record_value<NamedProfile>(value);
}

std::string serialize_profiles_pretty(const Profiles& profiles) { return json::write_record_pretty(profiles); }

// The text is added to what `out` already holds; nothing is cleared first.
void serialize_profiles(const Profiles& profiles, std::string& out) {
  json::Writer writer(out, json::Style::Compact);
  json::write(writer, profiles);
}

void serialize_named_profile(const NamedProfile& profile, std::string& out) {
  json::Writer writer(out, json::Style::Compact);
  json::write(writer, profile);
}

Profiles default_profiles(const config::Config& config) {
  Profiles profiles;
  // version and active keep their initial 1 and 0, so the single item added here is the active
  // one.
  profiles.items.push_back(NamedProfile{std::string(kDefaultProfileName), config, {}});
  return profiles;
}

Result<void> validate_profile_list(const Profiles& profiles) {
  // Passing this makes items[active] a valid access: with 32 items, active 31 is accepted and 32
  // refused.
  if (profiles.version != 1 || profiles.items.empty() || profiles.items.size() > kMaxProfiles ||
      profiles.active >= profiles.items.size()) {
    return fail(std::string(kListMessage));
  }
  std::vector<std::string> seen;
  seen.reserve(profiles.items.size());
  for (const NamedProfile& item : profiles.items) {
    // The trimmed name is a view used for the checks; the stored name keeps its spaces.
    std::string_view name = text::trim(item.name);
    if (name.empty() || text::char_count(name) > kMaxProfileNameCharacters ||
        config::has_control_character(name)) {
      return fail(std::string(kNamesMessage));
    }
    // Comparing trimmed, lower-cased names makes " основной " a duplicate of "Основной". At most
    // 32 names get here, so a linear search is enough.
    std::string folded = text::to_lower(name);
    if (std::find(seen.begin(), seen.end(), folded) != seen.end()) return fail(std::string(kNamesMessage));
    seen.push_back(std::move(folded));
  }
  return {};
}

Result<void> validate_profiles(const Profiles& profiles) {
  if (Result<void> list = validate_profile_list(profiles); !list) return list;
  for (const NamedProfile& item : profiles.items) {
    Result<void> valid;
    if (Result<std::vector<ResourceAddress>> checks = parse_resource_checks(item.resource_checks); !checks) {
      valid = fail(std::move(checks.error()));
    } else {
      valid = config::validate_config(item.config);
    }
    // The first bad profile ends the check, and its name goes over the reason, since the reason
    // alone does not tell which profile it concerns.
    if (!valid) return fail(valid.error().context(fmt::format("Профиль «{}»", item.name)));
  }
  return {};
}

Result<config::Config> active_config(const Profiles& profiles) {
  if (Result<void> list = validate_profile_list(profiles); !list) return fail(std::move(list.error()));
  // The index is valid only because the list was checked first.
  config::Config config = profiles.items[profiles.active].config;
  if (Result<void> valid = config::validate_config(config); !valid) return fail(std::move(valid.error()));
  return config;
}

}  // namespace brivel::profiles
