/*
 * Turns the page's profile JSON into a one-item list on disk, and a chosen file back into JSON for
 * the page. Export finishes parsing, normalization, validation and serialization before it asks
 * for a path, so a profile that fails them opens no panel; import has to ask first and then checks
 * what the file holds. In both, the panel's outcome is tested in the same order: an error, an
 * empty optional for a cancel, then a path.
 */
#include "desktop/profile_dialog/profile_exchange.h"

#include <fmt/format.h>

#include "core/text.h"
#include "platform/files.h"
#include "profiles/profile_form.h"

namespace brivel::desktop {
namespace {

using settings::CommandError;

std::unexpected<CommandError> reject(const Error& error) {
  return std::unexpected(settings::to_command_error(error));
}

}  // namespace

std::expected<std::string, CommandError> handle_export_profile(const json::Value& value,
                                                               const RunOnMain& run_on_main,
                                                               ProfilePanels& panels) {
  // Comes before the parser because this error is returned as it is, while a parse failure is
  // reduced to one fixed message.
  if (auto wrong = profiles::profile_type_error(value)) return std::unexpected(std::move(*wrong));
  Result<profiles::NamedProfile> parsed = profiles::parse_named_profile_value(value);
  if (!parsed) return std::unexpected(CommandError{std::string(profiles::kMalformedListMessage), std::nullopt});
  profiles::NamedProfile profile = std::move(*parsed);
  if (auto normalized = profiles::normalize_profile_form(profile); !normalized) {
    return std::unexpected(std::move(normalized.error()));
  }
  for (std::string& check : profile.resource_checks) check = std::string(text::trim(check));
  // Copied now because the next line moves the profile, its name included, into the list.
  const std::string name = profile.name;
  // read_profile_file refuses another version or item count, so a change to this shape has to be
  // matched there.
  const profiles::Profiles list{1, 0, {std::move(profile)}};
  if (Result<void> valid = profiles::validate_profiles(list); !valid) {
    return std::unexpected(settings::whole_chain_command_error(valid.error()));
  }
  const std::string bytes = profiles::serialize_profiles_pretty(list);

  PanelOutcome chosen =
      run_profile_dialog(run_on_main, panels, PanelRequest{PanelKind::Export, proposed_export_name(name)});
  if (!chosen) return reject(chosen.error());
  if (!*chosen) return std::string("false");
  if (Result<void> written = platform::write_file_atomically(**chosen, bytes, 0600, true); !written) {
    return std::unexpected(
        CommandError{fmt::format("Не удалось записать файл профиля: {}", written.error().display()), std::nullopt});
  }
  return std::string("true");
}

Result<profiles::NamedProfile> read_profile_file(const std::filesystem::path& path) {
  Result<std::string> bytes = platform::read_regular_file(path);
  if (!bytes) return fail(std::move(bytes.error()).context("Не удалось прочитать файл профиля"));
  Result<profiles::Profiles> list = profiles::parse_profiles(*bytes);
  if (!list) return fail(std::move(list.error()).context("Выберите файл профиля, экспортированный из Brivel"));
  if (list->version != 1) return fail(fmt::format("Версия файла профиля {} не поддерживается", list->version));
  if (list->items.size() != 1) return fail("В файле должен быть один профиль. Экспортируйте нужный профиль в Brivel");
  // No context is added to a validation error: it already names the profile it is about.
  if (Result<void> valid = profiles::validate_profiles(*list); !valid) return fail(std::move(valid.error()));
  return std::move(list->items.front());
}

std::expected<std::string, CommandError> handle_import_profile(const RunOnMain& run_on_main, ProfilePanels& panels) {
  PanelOutcome chosen = run_profile_dialog(run_on_main, panels, PanelRequest{PanelKind::Import, {}});
  if (!chosen) return reject(chosen.error());
  if (!*chosen) return std::string("null");
  Result<profiles::NamedProfile> profile = read_profile_file(**chosen);
  // The message joins the context added in read_profile_file with its cause, so the user sees both
  // what failed and why.
  if (!profile) return std::unexpected(settings::whole_chain_command_error(profile.error()));
  std::string reply;
  profiles::serialize_named_profile(*profile, reply);
  return reply;
}

}  // namespace brivel::desktop
