#pragma once
// The one mapping from a fixed macOS path (a file, a folder or a program) to the path actually opened.
// On a Mac it is the identity. On Linux every such path lies under the simulated-Mac root, so the
// product never touches the host's own network configuration. Apply it only where a file is opened
// or a program started; messages keep the macOS path. Thread-safe.
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/error.h"

namespace brivel::platform {

// The simulated-Mac root: BRIVEL_SYSROOT when set, else a folder of the user's own; in canonical
// form (links resolved as far as the folder exists). Never the host's "/" on Linux, whatever link
// leads there: such a root falls back to the user's own folder.
const std::filesystem::path& sysroot();

// Maps an absolute macOS path into the sysroot. A relative path is returned unchanged. Open the
// result only through the platform's file operations (files.h, sysroot_files.h): they resolve it
// beneath the root and refuse a ".." in it, so neither a planted link nor an argument leads out.
std::filesystem::path system_path(const std::filesystem::path& mac_path);

// Maps a program path and checks that a stand-in exists there and is executable: its folders are
// the sysroot's own (no ".." and no link on the way), the entry itself may be a link (the sim's
// programs link to its binary). A program with no stand-in is refused; the host's program of the
// same name is never used.
Result<std::filesystem::path> program_path(std::string_view mac_program);

// The macOS path of an actual path under the sysroot (the running program's own files, for
// instance); none for a path outside it. On a Mac, the path itself.
std::optional<std::filesystem::path> mac_path_of(const std::filesystem::path& actual);

// Re-reads BRIVEL_SYSROOT; for tests that point the process at a fresh simulated Mac.
void reset_sysroot_for_testing();

}  // namespace brivel::platform
