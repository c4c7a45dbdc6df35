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
struct ShellBackend {
  std::unique_ptr<desktop::Shell> shell;
  bool serves_glib = false;  // its loop iterates GLib's main context (the menu-bar item's bus, the spinner)
  std::string missing;       // what this backend does not show the user; empty when nothing
};

// The one place that picks the backend.
Result<ShellBackend> build_shell(desktop::AppBuilder builder);

// `option`: none, "--settings", "--test-notification" or "--check-connections". Success when the loop
// ended with code 0.
Result<void> run_menu_bar_application(std::optional<std::string_view> option);

}  // namespace brivel::app
