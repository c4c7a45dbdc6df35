/*
 * Reads and changes the application's login item, after checking that the program may have one.
 * Public calls go through main_app_service, which tests the macOS version, the executable's path
 * and the bundle's identifier in that order and hands out a service only if all three pass. A
 * change reads the status, acts if needed and reads it again, with the checks repeated before each
 * step. Raw status numbers pass through known_status before they are used as an enum, and the
 * page's table relies on that.
 */
#include "settings/commands/start_at_login.h"

#include "core/plist.h"
#include "platform/files.h"
#include "platform/macos_version.h"
#include "platform/process_facts.h"
#include "platform/system_path.h"

namespace brivel::desktop {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUnknownStatus = "macOS вернула неизвестное состояние автозапуска.";
constexpr std::string_view kUnconfirmed = "macOS не подтвердила изменение автозапуска. Повторите попытку.";

// An unreadable version counts as older.
bool read_macos_13_or_newer() {
  const std::optional<std::uint64_t> major = platform::macos_major_version();
  return major && *major >= 13;
}

constexpr std::string_view kInstalledAppRequired = "Запустите Brivel из установленного приложения Brivel.app.";

// Puts the sentence in front as context and keeps the cause behind it. The status message shows
// the whole chain, while a command error shows only this sentence.
Error installed_app_required_error(Error error) { return std::move(error).context(std::string(kInstalledAppRequired)); }

// Checks the range before the cast, so no LoginItemStatus made here lies outside the four named
// values.
Result<LoginItemStatus> known_status(long raw) {
  if (raw < 0 || raw > 3) return fail(std::string(kUnknownStatus));
  return static_cast<LoginItemStatus>(raw);
}

}  // namespace

std::string_view debug_login_item_status(LoginItemStatus status) {
  switch (status) {
    case LoginItemStatus::Disabled:
      return "Disabled";
    case LoginItemStatus::Enabled:
      return "Enabled";
    case LoginItemStatus::RequiresApproval:
      return "RequiresApproval";
    case LoginItemStatus::NotFound:
      return "NotFound";
  }
  // Reached only by a value cast from outside the enumerators; the switch itself covers all four.
  return "NotFound";
}

std::optional<settings::AutostartStatus> autostart_status_for(long raw) {
  switch (raw) {
    case 0:
      return settings::AutostartStatus{false, false, true, "Приложение запускается вручную."};
    case 1:
      return settings::AutostartStatus{true, false, true, "Brivel запустится при входе в macOS."};
    case 2:
      return settings::AutostartStatus{false, true, true, "Разрешите запуск Brivel в настройках входа macOS."};
    case 3:
      return settings::AutostartStatus{false, false, true, "Включите автозапуск, чтобы зарегистрировать приложение."};
    default:
      return std::nullopt;
  }
}

StartAtLogin::StartAtLogin(std::function<Result<fs::path>()> executable_path)
    : executable_path_(std::move(executable_path)) {}

Result<void> StartAtLogin::require_macos_13() {
  // The version is read at the first need and once per instance. call_once also makes later
  // callers wait until the flag is written.
  std::call_once(version_read_, [this] { macos_13_or_newer_ = read_macos_13_or_newer(); });
  if (!macos_13_or_newer_) return fail("Автозапуск требует macOS 13 или новее.");
  return {};
}

// Checks everything again on each call, so a bundle replaced while the program runs is noticed.
Result<std::unique_ptr<platform::LoginItemService>> StartAtLogin::main_app_service() {
  if (Result<void> version = require_macos_13(); !version) return fail(std::move(version.error()));
  Result<fs::path> executable = executable_path_();
  if (!executable) return fail(std::move(executable.error()));
  if (executable->empty()) return fail(std::string(kInstalledAppRequired));
  // Contents/MacOS/<program>: the names of the two folders are not checked.
  const fs::path folder = executable->parent_path();
  // For "/pathmere" the parent is the root itself, so there is no folder above it that could hold
  // Info.plist.
  if (folder.empty() || folder == executable->root_path() || folder.parent_path() == folder) {
    return fail("Не найден пакет Brivel.app.");
  }
  // A relative path such as "MacOS/pathmere" passes the test above but has nothing above "MacOS",
  // so it ends here.
  const fs::path contents = folder.parent_path();
  if (contents.empty()) return fail("Не найден пакет Brivel.app.");
  Result<std::string> bytes = platform::read_regular_file(platform::system_path(contents / "Info.plist"));
  if (!bytes) return fail(installed_app_required_error(std::move(bytes.error())));
  Result<plist::Value> info = plist::parse(*bytes);
  if (!info) return fail(installed_app_required_error(std::move(info.error())));
  const plist::Value* identifier = info->find("CFBundleIdentifier");
  // A missing key and a value that is not a string both give null, and are refused below like a
  // foreign identifier. The comparison is exact, case included.
  const std::string* text = identifier != nullptr ? identifier->as_string() : nullptr;
  if (text == nullptr || *text != kApplicationBundleIdentifier) {
    return fail("Автозапуск доступен только в приложении Brivel.app.");
  }
  return platform::main_app_login_item(kApplicationBundleIdentifier);
}

Result<LoginItemStatus> StartAtLogin::set_autostart_enabled(bool enable) {
  Result<std::unique_ptr<platform::LoginItemService>> service = main_app_service();
  if (!service) return fail(std::move(service.error()));
  Result<long> raw = (*service)->status();
  if (!raw) return fail(std::move(raw.error()));
  Result<LoginItemStatus> before = known_status(*raw);
  if (!before) return before;
  // An item awaiting approval is already registered. NotFound counts as off, so switching off from
  // there returns NotFound without calling the system.
  const bool registered = *before == LoginItemStatus::Enabled || *before == LoginItemStatus::RequiresApproval;
  if (registered == enable) return before;

  // Takes a newly checked service, since the bundle may have changed after the first read.
  service = main_app_service();
  if (!service) return fail(std::move(service.error()));
  if (enable) {
    if (Result<void> done = (*service)->register_item(); !done) {
      return fail("Не удалось включить автозапуск: " + done.error().display());
    }
  } else if (Result<void> done = (*service)->unregister_item(); !done) {
    return fail("Не удалось выключить автозапуск: " + done.error().display());
  }

  service = main_app_service();
  if (!service) return fail(std::move(service.error()));
  raw = (*service)->status();
  if (!raw) return fail(std::move(raw.error()));
  Result<LoginItemStatus> after = known_status(*raw);
  if (!after) return after;
  // Switching on is confirmed even if the user must still approve it; switching off is confirmed
  // by Disabled alone.
  const bool confirmed = enable ? (*after == LoginItemStatus::Enabled || *after == LoginItemStatus::RequiresApproval)
                                : *after == LoginItemStatus::Disabled;
  if (!confirmed) return fail(std::string(kUnconfirmed));
  return after;
}

Result<LoginItemStatus> StartAtLogin::read_login_item_status() {
  // A program outside the Mac has no bundle there: no login item can be ours.
  if (Result<fs::path> executable = executable_path_(); executable && executable->empty()) {
    return LoginItemStatus::NotFound;
  }
  // A failed path lookup also arrives here: main_app_service asks for the path again and returns
  // the error.
  Result<std::unique_ptr<platform::LoginItemService>> service = main_app_service();
  if (!service) return fail(std::move(service.error()));
  Result<long> raw = (*service)->status();
  if (!raw) return fail(std::move(raw.error()));
  return known_status(*raw);
}

settings::AutostartStatus StartAtLogin::read_autostart_status() {
  Result<LoginItemStatus> status = read_login_item_status();
  if (!status) return settings::AutostartStatus{false, false, false, status.error().chain()};
  // value() has a row to return, because known_status let only 0 to 3 through.
  return autostart_status_for(static_cast<long>(*status)).value();
}

std::expected<std::string, settings::CommandError> StartAtLogin::handle_set_autostart(bool enabled) {
  if (Result<LoginItemStatus> status = set_autostart_enabled(enabled); !status) {
    return std::unexpected(settings::to_command_error(status.error()));
  }
  // Sends a new reading and not the status the change returned, so the page shows the state at the
  // time of the reply.
  return settings::serialize_autostart_status(read_autostart_status());
}

void StartAtLogin::open_login_items_settings() {
  // On an older or unreadable macOS version the request ends silently, as there is no result to
  // carry the reason.
  if (!require_macos_13()) return;
  platform::open_login_items_settings(kApplicationBundleIdentifier);
}

StartAtLogin& start_at_login() {
  // Built once on first use, even with several threads calling, so the whole process shares one
  // version check.
  static StartAtLogin instance([] { return platform::mac_executable_path(); });
  return instance;
}

}  // namespace brivel::desktop
