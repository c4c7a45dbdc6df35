#pragma once
// The menu-bar application with the backends this build carries: the web-view application with the
// page's commands, the desktop state as the controller's desktop port, the update application and
// its daily loop, the notifier, and the menu-bar item when a session bus is there. Main thread, once
// per process.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "desktop/shell/shell.h"

namespace brivel::app {

// The shell that runs the application, built from the application's builder.
// The GTK shell; without a display its window factory refuses with kNoDisplay.
struct ShellBackend {
  std::unique_ptr<desktop::Shell> shell;
  std::string missing;  // what this backend does not show the user; empty when nothing
};

inline constexpr std::string_view kNoDisplay = "нет дисплея";

// The one place that picks the backend.
Result<ShellBackend> build_shell(desktop::AppBuilder builder);

// `option`: none, "--settings", "--test-notification" or "--check-connections". Success when the loop
// ended with code 0.
Result<void> run_menu_bar_application(std::optional<std::string_view> option);

}  // namespace brivel::app
