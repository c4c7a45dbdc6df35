#pragma once
// The settings page's commands beyond the command layer's own, handed to build_desktop_app: load and
// save of the profiles, Cisco services, profile import and export through the shell's file panels,
// start at login, and the two update commands. Main thread, while the application is built.
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "settings/commands/cisco_services.h"
#include "desktop/commands/command_registry.h"
#include "settings/commands/settings_files.h"
#include "settings/commands/start_at_login.h"
#include "desktop/app/desktop_app.h"
#include "desktop/profile_dialog/profile_panel.h"
#include "desktop/shell/shell.h"
#include "updates/update_application.h"

namespace brivel::app {

// The start-at-login object the commands use; the process's own unless a test gives another.
using StartAtLoginSource = std::function<desktop::StartAtLogin&()>;

// Makes the panels for one command of the window `label`; the shell's own file panels unless a test
// gives scripted ones.
using PanelSource = std::function<std::shared_ptr<desktop::ProfilePanels>(std::string label)>;

// Checks and writes the profiles against the baseline in `fields`; desktop::handle_save_profiles
// unless a test watches it.
using ProfileSave = std::function<std::expected<std::string, settings::CommandError>(desktop::SettingsFields,
                                                                                    profiles::Profiles)>;

struct SettingsFeatureParts {
  StartAtLoginSource start_at_login;
  PanelSource panels;
  // Runs the Cisco listing job; in the task's own thread when empty.
  desktop::BlockingRunner run_blocking;
  ProfileSave save_profiles;
};

// load_settings, save_profiles, list_services, set_autostart, import_profile, export_profile.
desktop::CommandRegistration settings_commands(SettingsFeatureParts parts);
// update_status, check_updates; the UpdateApplication is found in the shell's shared state.
desktop::CommandRegistration update_commands();
// refresh_autostart's reading.
desktop::CorePorts core_ports(StartAtLoginSource start_at_login);

// Everything the menu-bar application registers with build_desktop_app: the core ports, the settings
// and update commands, and `updates` as shared state. Programs that show the page as the application
// does start from these parts.
// `settings`: as settings_commands takes them; the process's own start at login when it has none.
desktop::DesktopAppParts application_parts(std::shared_ptr<updates::UpdateApplication> updates,
                                           SettingsFeatureParts settings = {});

// The shell's file panel for a request: its title, allowed files, proposed name, and `folder` first.
desktop::FilePanel file_panel_for(const desktop::PanelRequest& request, const std::filesystem::path& folder);

// The shell's own file panels, shown as sheets on the window `label`.
std::shared_ptr<desktop::ProfilePanels> shell_file_panels(std::string label);

}  // namespace brivel::app
