#pragma once
// A private folder for a library that opens its own files by path (WebKit keeping the page's site
// data). The library would follow any link the path holds, so the folder is checked here, beneath
// the simulated Mac like every other path, and the library is handed the folder's resolved path.
// Stateless; any thread.
#include <filesystem>

#include "core/error.h"

namespace brivel::platform {

// Creates the folder 0700 when missing (its parent must exist) and returns its path as the system
// resolves it now, with no symbolic link in it. Refused with "Небезопасный каталог {path}: {reason}"
// when the folder is a symbolic link or not a folder, is not this user's own, or group or others may
// write it; and when the parent is neither this user's nor root's, or group or others may write it
// (they could put a link in the folder's place later). Existing permissions are never changed.
Result<std::filesystem::path> prepare_private_folder(const std::filesystem::path& path);

}  // namespace brivel::platform
