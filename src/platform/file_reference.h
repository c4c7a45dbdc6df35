#pragma once
// File reference URLs: a text that keeps naming one file or folder while it is moved within its
// volume (Foundation's fileReferenceURL on a Mac). On Linux the stand-in names the file by device and
// inode ("file:///.file/id={device}.{inode}/") and finds it again by a bounded search of the
// simulated Mac's volume. Any thread.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brivel::platform {

// The absolute-string form of the file reference URL of an existing path; none when the system
// gives none.
std::optional<std::string> file_reference_url(const std::filesystem::path& path);

// The current path of the file a reference names; none when the text is not a reference or the file
// is gone.
std::optional<std::string> resolve_file_reference(std::string_view reference);

}  // namespace brivel::platform
