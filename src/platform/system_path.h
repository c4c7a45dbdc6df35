#pragma once
// The one mapping from a fixed macOS path (a file, a folder or a program) to the path actually opened.
// On a Mac it is the identity. On Linux every such path lies under the simulated-Mac root, so the
// product never touches the host's own network configuration. Apply it only where a file is opened
// or a program started; messages keep the macOS path (shown_path). Thread-safe.
//
// The root is recognised, never guessed: a folder is the simulated Mac only when it holds the sim's
// own ".sim/world.json", a regular file with the same owner as the folder, and that owner is root or
// the user running the program. "/" and the host's system
// folders are refused whatever they hold. The root is opened once (O_PATH, O_DIRECTORY, O_NOFOLLOW)
// and kept for the process's life; every file and program beneath it is resolved from that
// descriptor, so a later change of what the root's name or its parents point to has no effect.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "platform/unique_fd.h"

namespace brivel::platform {

// The file whose presence makes a folder the simulated Mac, relative to the root.
inline constexpr std::string_view kSysrootMark = ".sim/world.json";

// The simulated-Mac root as named: BRIVEL_SYSROOT when set, else a folder of the user's own; made
// absolute and normal, links left as they are. A refused root is still named here (so paths beneath
// it are recognised and refused), but nothing beneath it is ever opened.
const std::filesystem::path& sysroot();

// The kept descriptor of the root, opened and checked on first use; or why the named folder is not
// a simulated Mac (a Russian sentence naming it). The descriptor lives as long as the process (until
// reset_sysroot_for_testing).
Result<int> sysroot_descriptor();

// sysroot_descriptor without the descriptor: what a program's entry calls before it touches any
// file or program, to stop at once (exit status 1) with the refusal.
Result<void> check_sysroot();

// Maps an absolute macOS path into the sysroot. A relative path is returned unchanged. Open the
// result only through the platform's file operations (files.h, sysroot_files.h): they resolve it
// beneath the root descriptor and refuse a ".." in it, so neither a planted link nor an argument
// leads out.
std::filesystem::path system_path(const std::filesystem::path& mac_path);

// The program at a macOS path, opened (O_PATH) beneath the root, for starting it from this very
// descriptor (execveat with AT_EMPTY_PATH). Links inside the simulated Mac are followed as the Mac
// would follow them, always inside the root; the entry must end at a regular file with an execute
// bit. A program with no stand-in fails with "Нет программы {mac_program} в имитации Mac"; the host's
// program of the same name is never used.
Result<UniqueFd> open_program(std::string_view mac_program);

// open_program's check, giving the mapped path; for the simulated Mac's own tools, which start a
// program by name after the check.
Result<std::filesystem::path> program_path(std::string_view mac_program);

// The macOS path of an actual path under the sysroot (the running program's own files, for
// instance); none for a path outside it. On a Mac, the path itself.
std::optional<std::filesystem::path> mac_path_of(const std::filesystem::path& actual);

// How a path is shown in a message: its macOS path when it lies under the sysroot, else as given.
// Every reader and writer of the platform names files this way, so no host path of the simulated Mac
// reaches a status file or a report.
std::string shown_path(const std::filesystem::path& path);

// A loadable module's copy of the platform layer takes the root only from the program that loaded
// it, which checked it once (program_modules.h): from this call on it never opens a root by name, and
// until receive_root every path beneath the root is refused.
void expect_root_from_loader();

// The loader's root: its descriptor (duplicated and kept) and the name it was checked under. Refused
// unless the descriptor is an open folder.
Result<void> receive_root(int descriptor, const std::filesystem::path& named);

// Forgets the root and its descriptor and re-reads BRIVEL_SYSROOT; for tests that point the process
// at a fresh simulated Mac. A module's received root is kept.
void reset_sysroot_for_testing();

}  // namespace brivel::platform
