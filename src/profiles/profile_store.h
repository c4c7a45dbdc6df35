#pragma once
// The per-user data folder and the profile store in it: "profiles.json" (the list, written by the
// settings window) and the older single-profile "profile.json" (created once on a first run, never
// rewritten). Keeps no state and takes no locks; any thread and several processes may call at once.
//
// Two families of readers:
//  - the user's own processes (HOME set, files of their own): load_active_config may create the
//    first "profile.json"; they follow a final symbolic link, but read only regular files, never
//    block on a pipe and use the same 1 MiB bound as root, so both sides accept the same store;
//  - root (the routing daemon) reading a user's folder: the read_user_* readers open files only
//    through platform::read_regular_file (no final symbolic link, no pipe, at most 1 MiB) and never
//    create anything there.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "config/config.h"
#include "core/error.h"
#include "profiles/profiles.h"

namespace brivel::profiles {

inline constexpr std::string_view kDataFolder = "Library/Application Support/Pathmere";
inline constexpr std::string_view kProfilesFile = "profiles.json";
inline constexpr std::string_view kLegacyProfileFile = "profile.json";

// The home folder's "Library/Application Support/Pathmere" (platform::own_home_folder: $HOME on a
// Mac, the same mapped folder the root side finds on Linux), or "Не найден домашний каталог".
Result<std::filesystem::path> user_data_dir();
// The legacy "profile.json" in the data folder; its folder is the data folder.
Result<std::filesystem::path> legacy_profile_path();
// The data folder of the account `uid` from the user database (for root, which has no HOME of the
// user), or "Пользователь Brivel не найден".
Result<std::filesystem::path> locate_user_data_dir(uid_t uid);

// Reads, parses and checks the list's shape ("profiles.json").
Result<Profiles> read_profiles_file(const std::filesystem::path& path);
// The whole file, nothing when it does not exist.
Result<std::optional<std::string>> read_optional_file(const std::filesystem::path& path);
// The validated active Config: "profiles.json", else "profile.json", else a first "profile.json"
// holding the default Config, created exactly once even when several processes race.
Result<config::Config> load_active_config();

// Root readers of a user's folder (see above).
Result<Profiles> read_user_profiles_file(const std::filesystem::path& path);
// "profiles.json", else "profile.json", else the default Config; then validate_config.
Result<config::Config> read_user_active_config(const std::filesystem::path& data_dir);

}  // namespace brivel::profiles
