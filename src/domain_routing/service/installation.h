#pragma once
// Where the application bundle lies: the record "installation.json" that lets the routing daemon
// follow a moved application and remove itself once the application is thrown away, and the tests
// behind it. Plain functions; any thread.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "settings/model/application_location.h"

namespace brivel::domain_routing::service {

inline constexpr std::string_view kBundleIdentifier = "local.pathmere.app";
inline constexpr std::string_view kInstallationFile = "installation.json";

// "Contents/Info.plist" is a dictionary whose CFBundleIdentifier is ours. A missing Info.plist is
// false; a failure to read it or to read it as a property list is an error.
Result<bool> is_own_bundle(const std::filesystem::path& bundle);

// The record of the bundle at an actual path of the simulated Mac: its macOS path with every link
// resolved inside the Mac (a link out of it leads nowhere) and its file reference. A bundle that is
// not ours, lies in a Trash or outside the Mac fails with "Запустите Brivel из папки «Программы»,
// вне корзины".
Result<settings::ApplicationLocation> describe_installation(const std::filesystem::path& bundle);

// Writes "installation.json" into `folder` (an actual path), compact, mode 0600, flushed.
Result<void> save_installation(const settings::ApplicationLocation& location,
                               const std::filesystem::path& folder);

// The running program's own bundle: three levels above the executable ("Contents/MacOS/pathmere").
Result<settings::ApplicationLocation> locate_app_bundle();
// The same from a given executable path.
Result<settings::ApplicationLocation> locate_app_bundle(const std::filesystem::path& executable);

// The actual path a reference now leads to; none when it names nothing any more.
std::optional<std::string> resolve_file_reference(std::string_view reference);

// A component is exactly ".Trash" or ".Trashes".
bool path_in_trash(const std::filesystem::path& path);

// The recorded installation is gone: its reference now leads into a Trash folder, or the reference
// no longer resolves and the recorded macOS path is missing from the simulated Mac too (an
// unreadable one is not taken for missing).
bool application_discarded(const settings::ApplicationLocation& location);

}  // namespace brivel::domain_routing::service
