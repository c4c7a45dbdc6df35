#pragma once
// build_desktop_app: fills the shell's builder for the menu-bar application: the desktop state Store
// (and any further shared state a feature registers), the application menu and its handler, the
// command handler with every feature's commands, the setup hook that hides the Dock icon, the
// window-event handler, and the application context built on its own 8 MiB thread. A backend
// (fake, loopback host, GTK) then builds the Shell from it. Main thread; once per process.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "desktop/commands/command_registry.h"
#include "desktop/shell/shell.h"

namespace brivel::desktop {

inline constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;
// The web view's site data, a folder of the user's data folder.
inline constexpr std::string_view kWebDataFolderName = "WebKit";

struct DesktopAppParts {
  // The legacy "profile.json" path; profiles::legacy_profile_path when empty.
  std::function<Result<std::filesystem::path>()> profile_path;
  CorePorts core;
  std::vector<CommandRegistration> features;  // settings, updates, ...
  // Registers a feature's shared state (the update application, ...) beside the Store.
  std::vector<std::function<void(SharedState&)>> shared_state;
  // The policy sources of the chosen shell's own injected scripts.
  std::vector<std::string> script_hashes;
  std::shared_ptr<TaskRunner> tasks;  // task commands' workers; a thread runner when empty
};

// The builder, or the failure that ends the start: "Не найден домашний каталог" without a home
// folder (before any thread is started), or a context thread that could not be started.
Result<AppBuilder> build_desktop_app(DesktopAppParts parts);

// The context built on a thread with an 8 MiB stack while the caller waits.
Result<AppContext> run_context_builder(std::vector<std::string> script_hashes);

}  // namespace brivel::desktop
