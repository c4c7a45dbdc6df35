/*
 * Loads the profile files for the settings page and saves the page's edited list back. Loading
 * picks a usable list and remembers the raw bytes of both files as a baseline; saving goes ahead
 * only while the files still match those bytes. When the loaded file was damaged, its bytes are
 * first stored under a new name. A successful save then becomes the new baseline, so the page can
 * save again without reloading. The direct rules are loaded alongside, but their failure does not
 * stop the page from opening.
 */
#include "settings/commands/settings_files.h"

#include <cerrno>
#include <random>

#include "core/json_writer.h"
#include "domain_routing/direct_rules_file.h"
#include "domain_routing/routing_rules.h"
#include "platform/files.h"
#include "platform/sysroot_files.h"
#include "profiles/profile_form.h"
#include "profiles/profile_store.h"

namespace brivel::desktop {
namespace {

namespace fs = std::filesystem;
using settings::CommandError;

constexpr int kDamagedNameAttempts = 64;

std::unexpected<CommandError> reject(std::string_view message) {
  return std::unexpected(CommandError{std::string(message), std::nullopt});
}

std::unexpected<CommandError> reject(const Error& error) {
  return std::unexpected(settings::to_command_error(error));
}

// Swaps only the last path component: "/data/profile.json" with "profiles.json" gives
// "/data/profiles.json".
fs::path beside(const fs::path& profile_path, std::string_view name) {
  fs::path path = profile_path;
  path.replace_filename(name);
  return path;
}

std::string random_characters() {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // One engine per thread, seeded on first use, so callers need no lock for it.
  thread_local std::mt19937_64 engine{std::random_device{}()};
  // Both bounds are inclusive, hence the minus one: 62 characters give indexes 0 to 61.
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::string text(6, 'A');
  for (char& c : text) c = kAlphabet[pick(engine)];
  return text;
}

// A sound list whose active index points past its end: the user's profiles are kept, and the page
// shows its way back ("Выбранный профиль не найден.") instead of a recovery with the default.
bool only_the_active_index_is_out_of_range(profiles::Profiles list) {
  // Takes the list by value because it changes the index for a trial. With two items and active 5,
  // the check is repeated with active 0; if it then passes, the index was the only fault.
  if (list.active < list.items.size()) return false;
  list.active = 0;
  return static_cast<bool>(profiles::validate_profile_list(list));
}

struct ChosenList {
  profiles::Profiles profiles;
  bool recovery = false;
};

// "profiles.json" when it reads and checks, else "profile.json" wrapped as one profile, else the
// default; a damaged file gives the default and asks for recovery.
ChosenList choose_list(const std::optional<std::string>& legacy, const std::optional<std::string>& store) {
  const ChosenList fallback{profiles::default_profiles(config::default_config()), true};
  // The newer file decides alone once it exists. If it is damaged, the result is the default list
  // with recovery, not the older file, which might silently bring back outdated profiles.
  if (store) {
    Result<profiles::Profiles> list = profiles::parse_profiles(*store);
    if (!list) return fallback;
    if (!profiles::validate_profile_list(*list) && !only_the_active_index_is_out_of_range(*list)) return fallback;
    return {std::move(*list), false};
  }
  if (legacy) {
    Result<config::Config> config = config::parse_config(*legacy);
    if (!config) return fallback;
    return {profiles::default_profiles(*config), false};
  }
  // Neither file exists, as on a first start, so the defaults are used without asking for
  // recovery.
  return {profiles::default_profiles(config::default_config()), false};
}

Result<ProfileBaseline> read_baseline(const fs::path& profile_path) {
  // Both files are read even though one decides, because the baseline needs the bytes of each for
  // the later comparison. A read error ends the load; a missing file is just an empty value.
  Result<std::optional<std::string>> legacy = profiles::read_optional_file(profile_path);
  if (!legacy) return fail(std::move(legacy.error()));
  Result<std::optional<std::string>> store =
      profiles::read_optional_file(beside(profile_path, profiles::kProfilesFile));
  if (!store) return fail(std::move(store.error()));
  ChosenList chosen = choose_list(*legacy, *store);
  ProfileBaseline baseline;
  baseline.profile_path = profile_path;
  // The index may be out of range here, since such a list is deliberately kept. The active config
  // then keeps its default value.
  if (chosen.profiles.active < chosen.profiles.items.size()) {
    baseline.active_config = chosen.profiles.items[chosen.profiles.active].config;
  }
  baseline.profiles = std::move(chosen.profiles);
  baseline.legacy_bytes = std::move(*legacy);
  baseline.store_bytes = std::move(*store);
  baseline.recovery = chosen.recovery;
  return baseline;
}

void load_rules(SettingsFields& fields) {
  // On success any earlier error is cleared. On failure the rules stay unset, so the next load
  // tries again, and the error text travels to the page.
  Result<settings::DirectRules> rules =
      domain_routing::load_direct_rules(beside(fields.profile_path, domain_routing::kDirectRulesFile));
  if (rules) {
    fields.rules = std::move(*rules);
    fields.rules_error.reset();
  } else {
    fields.rules_error = rules.error().chain();
  }
}

// Only the bytes count: the files must be exactly as loaded (or as this page last wrote them).
std::expected<void, CommandError> check_unchanged(const ProfileBaseline& baseline) {
  Result<std::optional<std::string>> store =
      profiles::read_optional_file(beside(baseline.profile_path, profiles::kProfilesFile));
  if (!store) return reject(store.error());
  if (*store) {
    // An empty baseline value differs from any content, so a file that has appeared since the load
    // also counts as changed.
    if (baseline.store_bytes != *store) return reject(kProfileChangedElsewhere);
    return {};
  }
  // The file existed at load and has since been deleted, which is a change too.
  if (baseline.store_bytes) return reject(kProfileChangedElsewhere);
  Result<std::optional<std::string>> legacy = profiles::read_optional_file(baseline.profile_path);
  if (!legacy) return reject(legacy.error());
  // Reached only when there was no "profiles.json" at load and there is none now, so the list came
  // from this older file or from the defaults. A missing file and an empty one compare as
  // different.
  if (baseline.legacy_bytes != *legacy) return reject(kProfileChangedElsewhere);
  return {};
}

// A new "profile-damaged-XXXXXX.json" that never replaces an existing file.
Result<void> keep_damaged_copy(const fs::path& folder, std::string_view bytes) {
  for (int attempt = 0;; ++attempt) {
    const fs::path copy = folder / (std::string(kDamagedProfilePrefix) + random_characters() + ".json");
    Result<void> kept = platform::link_new_file(copy, bytes, 0600);
    // Only a name that is already taken leads to another try with new random characters. Other
    // errors return at once, and after 64 taken names the last EEXIST is returned.
    if (kept || kept.error().os_error() != EEXIST || attempt + 1 >= kDamagedNameAttempts) return kept;
  }
}

}  // namespace

std::string serialize_settings_payload(const SettingsPayload& payload) {
  std::string out = "{\"profiles\":";
  profiles::serialize_profiles(payload.profiles, out);
  json::Writer writer(out, json::Style::Compact);
  // The opening brace and the first member were appended by hand, so the writer is told that it
  // continues an object that already has a member. For the same reason the closing brace is added
  // by hand at the end.
  writer.continue_object(true);
  writer.key("zones");
  writer.string(payload.zones);
  writer.key("addresses");
  writer.string(payload.addresses);
  writer.key("builtInZones");
  writer.begin_array();
  for (const std::string& zone : payload.built_in_zones) writer.string(zone);
  writer.end_array();
  writer.key("recovery");
  writer.boolean(payload.recovery);
  writer.key("rulesError");
  if (payload.rules_error) {
    writer.string(*payload.rules_error);
  } else {
    writer.null();
  }
  settings::write_autostart_field(writer, payload.autostart);
  out += '}';
  return out;
}

std::expected<SettingsPayload, CommandError> handle_load_settings(
    SettingsFields fields, const std::function<settings::AutostartStatus()>& read_autostart) {
  // The fields are references into the caller's state, so what is stored here lasts beyond the
  // call. It is stored only after a successful read, so a failed load is attempted again next
  // time.
  if (!fields.loaded) {
    Result<ProfileBaseline> baseline = read_baseline(fields.profile_path);
    if (!baseline) return reject(baseline.error());
    fields.loaded = std::move(*baseline);
  }
  if (!fields.rules) load_rules(fields);

  SettingsPayload payload;
  // Without rules the two texts stay empty, and the error in the payload tells the page why.
  if (fields.rules) {
    domain_routing::DirectRulesText text = domain_routing::direct_rules_text(*fields.rules);
    payload.zones = std::move(text.zones);
    payload.addresses = std::move(text.addresses);
  }
  payload.profiles = fields.loaded->profiles;
  for (std::string_view zone : domain_routing::kPublicZones) payload.built_in_zones.push_back("." + std::string(zone));
  payload.rules_error = fields.rules_error;
  payload.recovery = fields.loaded->recovery;
  payload.autostart = read_autostart();
  return payload;
}

std::expected<std::string, CommandError> handle_save_profiles(SettingsFields fields, profiles::Profiles list) {
  if (fields.busy) return reject(kWaitForOperation);
  // Normalizes in place before validation, so the checks, the written file and the reply all see
  // the same values. The first item that fails ends the save.
  for (profiles::NamedProfile& item : list.items) {
    if (auto normalized = profiles::normalize_profile_form(item); !normalized) {
      return std::unexpected(std::move(normalized.error()));
    }
  }
  if (!fields.loaded) return reject(kLoadSettingsFirst);
  // The whole chain: for one profile the outer sentence only names it, the reason is inside.
  if (Result<void> valid = profiles::validate_profiles(list); !valid) {
    return std::unexpected(settings::whole_chain_command_error(valid.error()));
  }
  ProfileBaseline& baseline = *fields.loaded;
  // Comes before anything is written, so a refused save leaves the folder as it was.
  if (auto unchanged = check_unchanged(baseline); !unchanged) return std::unexpected(std::move(unchanged.error()));

  const fs::path folder = baseline.profile_path.parent_path();
  if (folder.empty()) return reject("Не найдена папка профиля");
  if (Result<void> made = platform::create_folders(folder, 0777); !made) return reject(made.error());
  if (baseline.recovery) {
    // Follows the same precedence as the choice at load: if "profiles.json" existed, it was the
    // damaged one, otherwise it was "profile.json".
    const std::optional<std::string>& damaged = baseline.store_bytes ? baseline.store_bytes : baseline.legacy_bytes;
    if (damaged) {
      // The copy must succeed before the original is replaced, or the save stops here. If the
      // write below then fails, recovery stays set and the next attempt makes another copy.
      if (Result<void> kept = keep_damaged_copy(folder, *damaged); !kept) return reject(kept.error());
    }
  }

  std::string bytes = profiles::serialize_profiles_pretty(list);
  auto written = platform::write_file_atomically_at(folder / profiles::kProfilesFile, bytes, 0600, true);
  if (!written) {
    // Only a failure of the final rename gets the added sentence about folder access; earlier
    // failures are passed on as they are.
    if (written.error().at_rename) return reject(profile_save_error(std::move(written.error().error)));
    return reject(written.error().error);
  }

  // The baseline changes only after the write succeeded. The next save compares the file with
  // exactly these bytes, so the page's own write is not taken for a foreign change. The older
  // file's bytes stay as loaded, since a save does not write that file.
  baseline.store_bytes = std::move(bytes);
  // Must be read before the list is moved away in the next step.
  baseline.active_config = list.items.at(list.active).config;
  baseline.profiles = std::move(list);
  baseline.recovery = false;
  std::string reply;
  profiles::serialize_profiles(baseline.profiles, reply);
  return reply;
}

// Takes the error by value and wraps it, so the original cause stays in the chain beneath the new
// sentence.
Error profile_save_error(Error error) {
  return std::move(error).context("Не удалось сохранить профиль. Проверьте доступ к папке настроек");
}

}  // namespace brivel::desktop
