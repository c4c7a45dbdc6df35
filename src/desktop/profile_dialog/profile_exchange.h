#pragma once
// The bodies of the page's `export_profile` and `import_profile`: one profile written to a file of
// the user's choice as a one-item profile list, and read back from one. Neither touches the profile
// store: an imported profile goes only to the page. Run as tasks off the main thread; they wait on
// the panels through run_profile_dialog and hold no lock meanwhile.
#include <optional>
#include <string>

#include "core/json_value.h"
#include "desktop/profile_dialog/profile_panel.h"
#include "profiles/profiles.h"
#include "settings/model/command_error.h"

namespace brivel::desktop {

// The reply JSON: true when the file was written, false when the user cancelled.
std::expected<std::string, settings::CommandError> handle_export_profile(const json::Value& profile,
                                                                         const RunOnMain& run_on_main,
                                                                         ProfilePanels& panels);

// The reply JSON: the profile in its compact form, or null when the user cancelled.
std::expected<std::string, settings::CommandError> handle_import_profile(const RunOnMain& run_on_main,
                                                                         ProfilePanels& panels);

// Reads and checks an exported file: one profile of a version-1 list.
Result<profiles::NamedProfile> read_profile_file(const std::filesystem::path& path);

}  // namespace brivel::desktop
