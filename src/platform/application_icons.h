#pragma once
// Installed applications as the workspace knows them (NSWorkspace on a Mac): where the application
// of a bundle identifier lies, and its Finder icon rendered as a PNG image.
//
// On Linux a stand-in plays the workspace inside the simulated Mac: the applications are the
// ".app" folders of /Applications and of its direct subfolders whose "Contents/Info.plist" names
// the identifier (compared ignoring ASCII case, as the system does); the icon is the PNG
// "Contents/Resources/{CFBundleIconFile}" (".png" in place of any extension; "AppIcon" when the key
// is missing), decoded and scaled to the size asked for. A bundle without such a PNG has no icon.
// Stateless; any thread.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brivel::platform {

// The macOS path of the application whose bundle identifier is `bundle_identifier`; none when no
// such application is installed.
std::optional<std::filesystem::path> application_path(std::string_view bundle_identifier);

// The application's icon at `size` x `size` pixels as PNG bytes; none when it has no image.
// `application` is a macOS path. Images over 4 MiB or 2048 pixels a side are refused.
std::optional<std::string> render_application_icon(const std::filesystem::path& application, int size);

}  // namespace brivel::platform
