#pragma once
// Safe file operations for files that another role or a later run relies on: an atomic (and
// optionally durable) replacement, a bounded read of a regular file that never follows a final
// symbolic link nor blocks on a pipe, and the check-or-create of a folder in which root keeps
// state. Stateless and thread-safe. Errors are the system's error value (its errno stays visible)
// or one of the product's messages; no context sentence is added here, callers add their own.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"

namespace brivel::platform {

inline constexpr std::size_t kMaxReadSize = 1'048'576;

// Writes `bytes` to a fresh ".tmpXXXXXX" file beside `target` (created 0600), sets `mode`, flushes
// it to permanent storage when `durable`, renames it over `target` and, when `durable`, flushes
// the folder too so the rename itself survives a power loss. On failure the target is untouched
// and the temporary file removed. A target with no parent folder ("" or "/") fails with
// "Нет каталога".
Result<void> write_file_atomically(const std::filesystem::path& target, std::string_view bytes, mode_t mode,
                                   bool durable);

// A plain write, for copies kept only for the user: created or truncated with 0666 less the
// umask, not flushed; a final symbolic link is not followed.
Result<void> write_file_plainly(const std::filesystem::path& path, std::string_view bytes);

// The whole content of a regular file of at most 1 MiB. A final symbolic link fails with the
// system's error; anything but a regular file fails with "Ожидался обычный файл {path}" without
// blocking; a larger file with "Файл {path} слишком большой", having read no more than 1 MiB + 1.
Result<std::string> read_regular_file(const std::filesystem::path& path);

// Creates the folder with exactly `mode` when it is missing (the parent must exist). An existing
// one must be a real directory owned by root that neither group nor others may write, else
// "Небезопасный каталог {path}"; its permissions are never changed.
Result<void> ensure_root_directory(const std::filesystem::path& path, mode_t mode);

// Flushes the descriptor's data to permanent storage (F_FULLFSYNC on a Mac, fsync here),
// retrying interrupted calls.
Result<void> full_fsync(int fd);

}  // namespace brivel::platform
