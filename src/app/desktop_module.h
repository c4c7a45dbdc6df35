#pragma once
// The menu-bar application lives in a module beside the executable, so the roles that show nothing
// (the helper, the routing daemon) never map GTK, WebKit, libnotify or libcurl: one executable, and
// the daemon stays small. Main thread.
#include <optional>
#include <string_view>

#include "core/error.h"

namespace brivel::app {

inline constexpr std::string_view kDesktopModule = "brivel-desktop.so";
inline constexpr const char* kDesktopModuleEntry = "brivel_run_menu_bar_application";

// The module's entry: runs the application for `option` and leaves its outcome in `result`.
using DesktopModuleEntry = void (*)(const std::optional<std::string_view>* option, Result<void>* result);

// Loads the desktop module and runs the menu-bar application in it.
Result<void> run_application_from_module(std::optional<std::string_view> option);

}  // namespace brivel::app
