#pragma once
// Start at login: the application as its own login item, offered only when the program runs from
// its installed bundle (an "Info.plist" two folders above the executable naming
// "local.pathmere.app"). The one place that talks to the system's login items: the page's
// `set_autostart`, `refresh_autostart` and the "autostart" of `load_settings`, the command line's
// "--autostart" and "--autostart-status", and the controller's "login-settings" action.
// Nothing is cached but the macOS version; every answer reads the state afresh. Thread-safe.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "platform/login_items.h"
#include "settings/model/autostart_status.h"
#include "settings/model/command_error.h"

namespace brivel::desktop {

inline constexpr std::string_view kApplicationBundleIdentifier = "local.pathmere.app";

// The login item's status as the command line prints it; values equal the system's raw status.
enum class LoginItemStatus { Disabled = 0, Enabled = 1, RequiresApproval = 2, NotFound = 3 };

// "Disabled", "Enabled", "RequiresApproval", "NotFound".
std::string_view debug_login_item_status(LoginItemStatus status);

// The page's view of a raw status: the table of enabled, approval, message; none for a raw value
// outside 0 to 3.
std::optional<settings::AutostartStatus> autostart_status_for(long raw);

class StartAtLogin {
 public:
  // `executable_path` finds the running executable as a path of the Mac (the platform's, or a
  // test's bundle); an empty path means a program outside the Mac, whose status is NotFound and
  // whose start at login cannot be set.
  explicit StartAtLogin(std::function<Result<std::filesystem::path>()> executable_path);

  // The checked bundle's login item, or why start at login is not offered here.
  Result<std::unique_ptr<platform::LoginItemService>> main_app_service();
  Result<LoginItemStatus> set_autostart_enabled(bool enable);
  Result<LoginItemStatus> read_login_item_status();
  // Never fails: an error becomes available false with its whole chain as the message.
  settings::AutostartStatus read_autostart_status();
  // The page's `set_autostart`: the reply JSON (a fresh AutostartStatus) or the outermost sentence.
  std::expected<std::string, settings::CommandError> handle_set_autostart(bool enabled);
  void open_login_items_settings();

 private:
  Result<void> require_macos_13();

  std::function<Result<std::filesystem::path>()> executable_path_;
  std::once_flag version_read_;
  bool macos_13_or_newer_ = false;
};

// The process's own, over the running executable.
StartAtLogin& start_at_login();

}  // namespace brivel::desktop
