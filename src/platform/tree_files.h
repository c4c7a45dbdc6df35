#pragma once
// Whole-folder and cross-folder file operations for the routing service's installer, resolved
// beneath the simulated-Mac root like every other file operation (sysroot_files.h): a fresh
// private folder, a rename or hard link between folders, a folder removed with its contents (never
// following a link inside it), and a streamed copy of a large file. Stateless; thread-safe. A new
// temporary folder and each entry removed are file steps (file_steps.h).
#include <sys/types.h>

#include <filesystem>

#include "core/error.h"

namespace brivel::platform {

// Creates ".tmp" and six random letters or digits inside `folder` with mode 0700; returns its path.
Result<std::filesystem::path> make_temporary_folder(const std::filesystem::path& folder);

// rename(2) of `from` over `to`, which may lie in different folders of one file system.
Result<void> rename_path(const std::filesystem::path& from, const std::filesystem::path& to);

// link(2): a second name `to` for the file `from`; a final link of `from` is not followed.
Result<void> link_path(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes the folder and everything in it; links inside are removed, never followed. A missing
// folder is success.
Result<void> remove_tree(const std::filesystem::path& folder);

// Copies the regular file `from` (links followed) to the new file `to` (created exclusively), then
// sets `mode` and flushes it to permanent storage.
Result<void> copy_new_file(const std::filesystem::path& from, const std::filesystem::path& to, mode_t mode);

}  // namespace brivel::platform
