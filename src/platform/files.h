#pragma once
// Safe file operations for files that another role or a later run relies on: an atomic (and
// optionally durable) replacement, a bounded read of a regular file that never blocks on a pipe,
// and the check-or-create of a folder in which root keeps state. Every path goes through the
// sysroot resolution of sysroot_files.h, so a path of the simulated Mac never leads out of it.
// Stateless and thread-safe. Errors are the system's error value (its errno stays visible) or one
// of the product's messages; no context sentence is added here, callers add their own.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"

namespace brivel::platform {

// The bound of every whole-file read of a settings or state file, on the application's side and on
// root's alike, so a file one side accepts is never refused by the other.
inline constexpr std::size_t kMaxReadSize = 1'048'576;

// Writes `bytes` to a fresh ".tmpXXXXXX" file beside `target` (created 0600), sets `mode`, flushes
// it to permanent storage when `durable`, renames it over `target` and, when `durable`, flushes
// the folder too so the rename itself survives a power loss. On failure the target is untouched
// and the temporary file removed. A target with no parent folder ("" or "/") fails with
// "Нет каталога".
Result<void> write_file_atomically(const std::filesystem::path& target, std::string_view bytes, mode_t mode,
                                   bool durable);
// The same write, telling a refused final rename (the target's folder said no) from a failure to
// prepare the new content; only the rename's failure has `at_rename` set.
struct AtomicWriteFailure {
  Error error;
  bool at_rename = false;
};
std::expected<void, AtomicWriteFailure> write_file_atomically_at(const std::filesystem::path& target,
                                                                 std::string_view bytes, mode_t mode, bool durable);

// Writes `bytes` to a fresh temporary file beside `target`, sets `mode`, flushes it and links it
// into place under the target's name without replacing anything: an existing name fails with the
// system's EEXIST and is left as it was. The temporary name is always removed.
Result<void> link_new_file(const std::filesystem::path& target, std::string_view bytes, mode_t mode);
// A plain write, for files kept only for the user: created or truncated with 0666 less the umask,
// not flushed; anything but a regular file at the path is refused without blocking.
Result<void> write_file_plainly(const std::filesystem::path& path, std::string_view bytes);

// Whether a final symbolic link of a read path is followed.
enum class FinalLink { Refuse, Follow };

// The whole content of a regular file of at most `limit` bytes, opened non-blocking. A final
// symbolic link fails with the system's error (ELOOP) under FinalLink::Refuse; anything but a
// regular file (a folder, a pipe, a device) fails with "Ожидался обычный файл {path}" without
// blocking; a larger file with "Файл {path} слишком большой", having read no more than limit + 1.
Result<std::string> read_bounded_file(const std::filesystem::path& path, std::size_t limit, FinalLink final_link);

// read_bounded_file with 1 MiB and no final link: the read of every root-side state file.
Result<std::string> read_regular_file(const std::filesystem::path& path);

// Reads an open descriptor from its current offset to its end, at most `limit` bytes; more fails
// with "Файл {shown} слишком большой". Interrupted reads are repeated; a descriptor opened
// non-blocking that has nothing to give fails with the system's EAGAIN instead of waiting.
Result<std::string> read_to_end(int fd, std::size_t limit, const std::filesystem::path& shown);

// Fails with "Ожидался обычный файл {shown}" unless the open descriptor is a regular file.
Result<void> require_regular_file(int fd, const std::filesystem::path& shown);

// Writes all of `bytes`, continuing after partial writes and repeating interrupted ones.
Result<void> write_all(int fd, std::string_view bytes);

// Creates the folder with exactly `mode` when it is missing (the parent must exist). An existing
// one must be a real directory owned by root that neither group nor others may write, else
// "Небезопасный каталог {path}"; its permissions are never changed.
Result<void> ensure_root_directory(const std::filesystem::path& path, mode_t mode);

// Flushes the descriptor's data to permanent storage (F_FULLFSYNC on a Mac, fsync here),
// retrying interrupted calls.
Result<void> full_fsync(int fd);

// Whether `name` is one of write_file_atomically's temporary files: ".tmp" and six letters or digits.
bool is_temporary_name(std::string_view name);

// Removes the temporary files that writers killed before their rename left in `folder`. Only for a
// folder whose writers are serialised (another writer's file would go too); a missing folder is
// fine.
Result<void> remove_temporary_files(const std::filesystem::path& folder);

// Flushes a folder's entries (a rename, a removal) to permanent storage.
Result<void> flush_folder(const std::filesystem::path& folder);

}  // namespace brivel::platform
