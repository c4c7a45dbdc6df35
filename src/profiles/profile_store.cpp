/*
 * Finds a user's data folder and loads the active Config from it, trying the profile list first,
 * then the legacy file, then the default. The user's side and the root side share the parsing and
 * checking helpers and differ in how they read files and in what happens when neither exists:
 * load_active_config writes a first legacy file, read_user_active_config only returns the default.
 * Helpers that take a Result pass a read error straight on, so a reader's outcome can be handed to
 * them unchecked.
 */
#include "profiles/profile_store.h"

#include <cerrno>

#include <fmt/format.h>

#include "core/text.h"
#include "platform/files.h"
#include "platform/sysroot_files.h"
#include "platform/system_path.h"
#include "platform/unique_fd.h"
#include "platform/user_database.h"

namespace brivel::profiles {
namespace {

namespace fs = std::filesystem;

// The user's own files: a final symbolic link is followed, as it always was on this side, but the
// file must be regular (a pipe never blocks the reader) and within the bound root reads with.
Result<std::string> read_whole_file(const fs::path& path) {
  return platform::read_bounded_file(path, platform::kMaxReadSize, platform::FinalLink::Follow);
}

// ENOTDIR counts as absent too: it means that something on the way to the file is not a folder, so
// the file cannot exist.
bool is_absent(const Error& error) {
  return error.os_error() == ENOENT || error.os_error() == ENOTDIR;
}

// Writes `bytes` into a flushed temporary file beside `target` (exactly 0600: the profile is the
// user's alone) and links it in place only when `target` does not exist yet. False when another
// process got there first.
Result<bool> create_file_exclusively(const fs::path& target, std::string_view bytes) {
  Result<void> linked = platform::link_new_file(target, bytes, 0600);
  if (linked) return true;
  // Losing the race is an ordinary outcome and not an error; first_run_config then reads the
  // winner's file.
  if (linked.error().os_error() == EEXIST) return false;
  return fail(std::move(linked.error()));
}

// A failed read keeps its own error; only a parse failure gets the advice to check the file at
// this path.
Result<config::Config> read_legacy_profile(const fs::path& path, Result<std::string> bytes) {
  if (!bytes) return fail(std::move(bytes.error()));
  Result<config::Config> config = config::parse_config(*bytes);
  if (!config) return fail(config.error().context(fmt::format("Проверьте {}", platform::shown_path(path))));
  return config;
}

// Passes an earlier error through unchanged, so it can wrap any of the ways a Config is obtained.
Result<config::Config> validated(Result<config::Config> config) {
  if (!config) return config;
  if (Result<void> valid = config::validate_config(*config); !valid) return fail(std::move(valid.error()));
  return config;
}

// Three steps, each with its own error: the read, the parse, then the check of the list. Only a
// parse failure gets the added sentence.
Result<Profiles> parse_and_check_profiles(Result<std::string> bytes) {
  if (!bytes) return fail(std::move(bytes.error()));
  Result<Profiles> profiles = parse_profiles(*bytes);
  if (!profiles) return fail(profiles.error().context("Не удалось прочитать список профилей"));
  if (Result<void> list = validate_profile_list(*profiles); !list) return fail(std::move(list.error()));
  return profiles;
}

Result<config::Config> first_run_config(const fs::path& path) {
  // The folder must exist first, because the new file is written beside its target before it is
  // linked in place.
  if (Result<void> made = platform::create_folders(path.parent_path(), 0777); !made) return fail(made.error());
  config::Config config = config::default_config();
  Result<bool> created = create_file_exclusively(path, config::config_to_pretty(config));
  if (!created) return fail(std::move(created.error()));
  // The file now holds this same config, so there is no need to read it back.
  if (*created) return config;
  // Another process created it meanwhile: use the file that won.
  Result<std::string> bytes = read_whole_file(path);
  if (!bytes) return fail(std::move(bytes.error()));
  // Parsed but not validated here; load_active_config wraps the call in validated().
  return config::parse_config(*bytes);
}

}  // namespace

Result<fs::path> user_data_dir() {
  std::optional<fs::path> home = platform::own_home_folder();
  if (!home) return fail("Не найден домашний каталог");
  return *home / kDataFolder;
}

Result<fs::path> legacy_profile_path() {
  Result<fs::path> folder = user_data_dir();
  if (!folder) return folder;
  return *folder / kLegacyProfileFile;
}

Result<fs::path> locate_user_data_dir(uid_t uid) {
  Result<platform::UserAccount> account = platform::find_user(uid);
  // An unknown uid and a home path that is not valid UTF-8 give the same message, so a caller
  // cannot tell them apart.
  if (!account || !text::is_valid_utf8(account->home.native())) return fail("Пользователь Brivel не найден");
  return account->home / kDataFolder;
}

Result<Profiles> read_profiles_file(const fs::path& path) {
  return parse_and_check_profiles(read_whole_file(path));
}

Result<std::optional<std::string>> read_optional_file(const fs::path& path) {
  Result<std::string> bytes = read_whole_file(path);
  if (bytes) return std::optional<std::string>(std::move(*bytes));
  // Only ENOENT means "no file" here. ENOTDIR is reported as an error, unlike in is_absent.
  if (bytes.error().os_error() == ENOENT) return std::optional<std::string>();
  return fail(bytes.error().context("Не удалось прочитать профиль. Проверьте доступ к файлу"));
}

Result<config::Config> load_active_config() {
  Result<fs::path> legacy = legacy_profile_path();
  if (!legacy) return fail(std::move(legacy.error()));
  fs::path store = legacy->parent_path() / kProfilesFile;

  Result<bool> has_store = platform::path_exists(store);
  if (!has_store) return fail(std::move(has_store.error()));
  // Once the store exists, its result is final: a store that cannot be read or parsed is an error
  // and does not fall back to the legacy profile, which could silently bring back old settings.
  if (*has_store) {
    Result<Profiles> profiles = read_profiles_file(store);
    if (!profiles) return fail(std::move(profiles.error()));
    return active_config(*profiles);
  }
  Result<bool> has_legacy = platform::path_exists(*legacy);
  if (!has_legacy) return fail(std::move(has_legacy.error()));
  if (*has_legacy) return validated(read_legacy_profile(*legacy, read_whole_file(*legacy)));
  // Reached only when neither file was found. Another process may still create the legacy file
  // after the check above, which first_run_config allows for.
  return validated(first_run_config(*legacy));
}

Result<Profiles> read_user_profiles_file(const fs::path& path) {
  return parse_and_check_profiles(platform::read_regular_file(path));
}

Result<config::Config> read_user_active_config(const fs::path& data_dir) {
  fs::path store = data_dir / kProfilesFile;
  Result<std::string> store_bytes = platform::read_regular_file(store);
  // One read answers both questions, whether the file exists and what it holds, so nothing can
  // change between a check and a read. Only an absent file leads on to the legacy one; with any
  // other error, such as a denied permission, parse_and_check_profiles receives the failed read
  // and returns its error.
  if (store_bytes || !is_absent(store_bytes.error())) {
    Result<Profiles> profiles = parse_and_check_profiles(std::move(store_bytes));
    if (!profiles) return fail(std::move(profiles.error()));
    return active_config(*profiles);
  }
  fs::path legacy = data_dir / kLegacyProfileFile;
  Result<std::string> legacy_bytes = platform::read_regular_file(legacy);
  // The same rule as for the store: a legacy file that is present but unreadable is an error, not
  // a reason to use the default.
  if (legacy_bytes || !is_absent(legacy_bytes.error())) {
    return validated(read_legacy_profile(legacy, std::move(legacy_bytes)));
  }
  return validated(config::default_config());
}

}  // namespace brivel::profiles
