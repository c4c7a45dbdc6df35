#pragma once
// Opening and changing files through the one system-path mapping without ever leaving the simulated
// Mac. A path that lies under sysroot() is resolved beneath the root's kept descriptor, never by the
// root's name again, and never across a mount: a symbolic link planted inside
// (absolute or relative) resolves as it would on the Mac, inside the root, and a ".." component in
// the part under the root is refused before anything is opened. Any other path (a test's temporary
// folder, a file the user picked) is opened as given. On a Mac every path is opened as given.
// Every descriptor is close-on-exec. Stateless and thread-safe.
#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/error.h"
#include "platform/unique_fd.h"

namespace brivel::platform {

// open(2) with `flags` (O_CLOEXEC is added) and `mode` for O_CREAT. A final symbolic link is followed
// unless `flags` holds O_NOFOLLOW. A ".." under the root fails with "Путь {path} выходит за пределы
// имитации Mac" (errno EXDEV, the macOS path shown); a path under a root that is not a simulated Mac
// fails with the root's refusal (system_path.h), before anything is opened.
Result<UniqueFd> open_path(const std::filesystem::path& path, int flags, mode_t mode = 0);

// The folder that holds the path's last component, opened O_RDONLY | O_DIRECTORY (so it can be
// flushed and used with the *at calls, which never follow that last component), and the component
// itself ("a/b/" names "b"). A path with no last component ("", "/", "x/..") fails with
// "Нет каталога"; a bare name gives the current folder.
struct FolderEntry {
  UniqueFd folder;
  std::string name;
};
Result<FolderEntry> open_parent(const std::filesystem::path& path);

// Whether the path exists, following links as stat(2) does. Absence (ENOENT, ENOTDIR) is false;
// any other failure is returned, so an unreadable file is never taken for a missing one.
Result<bool> path_exists(const std::filesystem::path& path);

// lstat(2) of the path: the last component is not followed.
Result<struct stat> status_of_entry(const std::filesystem::path& path);

// Creates the folder and any missing parents (mode before the umask); existing ones are kept.
Result<void> create_folders(const std::filesystem::path& path, mode_t mode);

// The names in a folder ("." and ".." left out), in the order the system lists them.
Result<std::vector<std::string>> folder_names(const std::filesystem::path& folder);

// unlink(2); a missing file is the system's ENOENT error.
Result<void> remove_file(const std::filesystem::path& path);

// rmdir(2): removes the folder when it is empty; a non-empty one is the system's ENOTEMPTY error.
Result<void> remove_empty_folder(const std::filesystem::path& path);

// rename(2) within one folder: `from` and `to` must share the parent folder.
Result<void> rename_in_folder(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace brivel::platform
