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

Result<settings::ApplicationLocation> describe_installation(const std::filesystem::path& bundle);

// Writes "installation.json" into `folder` (an actual path), compact, mode 0600, flushed.
Result<void> save_installation(const settings::ApplicationLocation& location,
                               const std::filesystem::path& folder);

// The running program's own bundle: three levels above the executable ("Contents/MacOS/Brivel").
Result<settings::ApplicationLocation> locate_app_bundle();
// The same from a given executable path.
Result<settings::ApplicationLocation> locate_app_bundle(const std::filesystem::path& executable);

// The path a reference now leads to; none when it names nothing any more.
std::optional<std::string> resolve_file_reference(std::string_view reference);

// A component is exactly ".Trash" or ".Trashes".
bool path_in_trash(const std::filesystem::path& path);

// The recorded installation is gone: its reference now leads into a Trash folder, or the reference
// no longer resolves and the recorded path is missing too.
bool application_discarded(const settings::ApplicationLocation& location);

}  // namespace brivel::domain_routing::service
