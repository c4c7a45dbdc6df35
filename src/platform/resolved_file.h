#pragma once
// The file a fixed macOS path names once every symbolic link is resolved (realpath on a Mac), with
// its owner and mode. On Linux the resolution stays beneath the simulated-Mac root: an absolute link
// means the simulated Mac's root and ".." stops there, so no link can lead to a host file.
// Stateless; any thread.
#include <sys/types.h>

#include <filesystem>

#include "core/error.h"

namespace brivel::platform {

struct ResolvedFile {
  std::filesystem::path mac_path;  // canonical, as a macOS path
  mode_t mode = 0;                 // st_mode: type and permission bits
  uid_t owner = 0;
};

// A missing file (or a link to nothing) is an error whose os_error() is ENOENT.
Result<ResolvedFile> resolve_system_file(const std::filesystem::path& mac_path);

}  // namespace brivel::platform
