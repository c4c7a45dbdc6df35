#pragma once
// The bodies of the page's `load_settings` and `save_profiles`: the profile files as the page loaded
// them (ProfileBaseline), so a save never overwrites a file another program changed since, and a
// damaged file is kept aside before it is replaced. Plain functions over the desktop state's fields;
// the caller holds the desktop state's lock for the whole call, so two calls never interleave.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "profiles/profiles.h"
#include "settings/model/autostart_status.h"
#include "settings/model/command_error.h"
#include "settings/model/direct_rules.h"

namespace brivel::desktop {

inline constexpr std::string_view kDamagedProfilePrefix = "profile-damaged-";
inline constexpr std::string_view kWaitForOperation = "Дождитесь завершения текущей операции.";
inline constexpr std::string_view kLoadSettingsFirst = "Сначала загрузите настройки.";
inline constexpr std::string_view kProfileChangedElsewhere =
    "Профиль изменён другим приложением. Закройте настройки без сохранения и откройте снова, чтобы загрузить "
    "актуальную версию.";

// The profile files as the page loaded them (in memory only).
struct ProfileBaseline {
  std::filesystem::path profile_path;       // "profile.json" the files were read for
  profiles::Profiles profiles;              // as loaded, or as last saved
  config::Config active_config;             // the active item's config
  std::optional<std::string> legacy_bytes;  // "profile.json" at load; none when missing
  std::optional<std::string> store_bytes;   // "profiles.json" at load or last save; none when missing
  bool recovery = false;                    // a file existed but was damaged: the page got defaults

  bool operator==(const ProfileBaseline&) const = default;
};

// The desktop state's fields these commands read and write.
struct SettingsFields {
  const std::filesystem::path& profile_path;  // "profile.json" in the data folder
  std::optional<ProfileBaseline>& loaded;
  std::optional<settings::DirectRules>& rules;  // the direct rules as loaded
  std::optional<std::string>& rules_error;     // why "direct-rules.json" could not be read
  bool busy = false;                           // an operation of the routing service runs
};

// The reply of `load_settings`.
struct SettingsPayload {
  profiles::Profiles profiles;
  std::string zones;
  std::string addresses;
  std::vector<std::string> built_in_zones;  // ".ru", ".xn--p1ai", ...
  bool recovery = false;
  std::optional<std::string> rules_error;
  settings::AutostartStatus autostart;

  bool operator==(const SettingsPayload&) const = default;
};

// The compact object, keys "profiles", "zones", "addresses", "builtInZones", "recovery",
// "rulesError", "autostart".
std::string serialize_settings_payload(const SettingsPayload& payload);

// Reads the files once per settings window (while `loaded` is empty), the rules while none are
// held; `read_autostart` runs last, still under the caller's lock.
std::expected<SettingsPayload, settings::CommandError> handle_load_settings(
    SettingsFields fields, const std::function<settings::AutostartStatus()>& read_autostart);

// Checks and writes the page's list; the reply is the saved list in its compact form.
std::expected<std::string, settings::CommandError> handle_save_profiles(SettingsFields fields,
                                                                        profiles::Profiles list);

// The context of a refused final rename of "profiles.json".
Error profile_save_error(Error error);

}  // namespace brivel::desktop
