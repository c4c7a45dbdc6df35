/*
 * Replaces, creates, reads and checks files through open descriptors. The two writers that use a
 * temporary file open the target's parent once, fill a randomly named file in it, then rename or
 * link that file relative to the same descriptor, so a folder swapped in at the path meanwhile has
 * no effect. Bounded reads open first, check the type on the descriptor and then copy up to a
 * limit. A process-wide observer slot, filled by ScopedFileStepObserver, is called through
 * file_step between the writers' steps.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "platform/file_steps.h"
#include "platform/sysroot_files.h"
#include "platform/system_path.h"
#include "platform/unique_fd.h"

namespace brivel::platform {
namespace {

namespace fs = std::filesystem;

// Bounds the retries after a name collision, both for temporary files and for a folder that keeps
// appearing and vanishing.
constexpr int kNameAttempts = 128;

// Holds the one observer of the process. It is built on first use and has no lock, so setting it
// must not overlap with a writer on another thread.
std::function<void()>& file_step_observer() {
  static std::function<void()> observer;
  return observer;
}

// Gives ".tmp" plus six characters out of 62, the shape is_temporary_name recognises; the two must
// change together. Each thread seeds its own engine, so no lock is needed.
std::string temporary_name() {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 engine{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::string name = ".tmp" + std::string(6, ' ');
  for (std::size_t i = 4; i < name.size(); ++i) name[i] = kAlphabet[pick(engine)];
  return name;
}

// A bare name such as "state.json" has an empty parent, which stands for the current folder. The
// result is used for error texts.
fs::path folder_of(const fs::path& target) {
  fs::path folder = target.parent_path();
  return folder.empty() ? fs::path(".") : folder;
}

// A new file that did not exist before (exclusive creation, which never follows a link), 0600
// whatever the umask allows. Its failure names the temporary file, as the Mac's facility does.
Result<UniqueFd> create_temp_file(int folder, const fs::path& shown_folder, std::string& name) {
  for (int attempt = 0;; ++attempt) {
    name = temporary_name();
    const int fd = openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return UniqueFd(fd);
    // An interrupted call is repeated without limit, a taken name until attempt 127, the 128th
    // try. Other errors end the loop at once.
    if (errno != EINTR && (errno != EEXIST || attempt + 1 >= kNameAttempts)) {
      return fail(Error::last_system(" at path " + shown_path(shown_folder / name)));
    }
  }
}

// fchmod ignores the umask, unlike the mode given at creation: under umask 077 a file created with
// 0644 would end up 0600.
Result<void> set_mode(int fd, mode_t mode) {
  while (fchmod(fd, mode) != 0) {
    if (errno != EINTR) return fail(Error::last_system());
  }
  return {};
}

Result<void> flush_folder_fd(int folder) {
  // The folder is held as a path descriptor; a flush needs a readable one.
  const int fd = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(Error::last_system());
  UniqueFd held(fd);
  return full_fsync(fd);
}

// True for "" and for "/", which has a root directory but no relative part. A bare file name
// passes, since its parent is the current folder.
bool has_no_parent(const fs::path& target) {
  return target.empty() || (target.has_root_directory() && target.relative_path().empty());
}

}  // namespace

Result<void> write_file_atomically(const fs::path& target, std::string_view bytes, mode_t mode, bool durable) {
  std::expected<void, AtomicWriteFailure> done = write_file_atomically_at(target, bytes, mode, durable);
  if (!done) return fail(std::move(done.error().error));
  return {};
}

// Runs its steps as a chain on `done`: the first failure skips the later steps but still reaches
// the cleanup below. The mode and content are complete before the rename, so a reader of the
// target sees either the old file or the new one.
std::expected<void, AtomicWriteFailure> write_file_atomically_at(const fs::path& target, std::string_view bytes,
                                                                 mode_t mode, bool durable) {
  auto failed = [](Error error, bool at_rename = false) {
    return std::unexpected(AtomicWriteFailure{std::move(error), at_rename});
  };
  if (has_no_parent(target)) return failed(Error::message("Нет каталога"));
  Result<FolderEntry> entry = open_parent(target);
  if (!entry) {
    if (!entry.error().os_error()) return failed(entry.error());
    // No temporary file exists yet; a name is made up so that the message has the same form as a
    // failure to create one.
    return failed(Error::system(*entry.error().os_error(), " at path " + shown_path(folder_of(target) / temporary_name())));
  }
  const int folder = entry->folder.get();
  std::string temp_name;
  Result<UniqueFd> temp = create_temp_file(folder, folder_of(target), temp_name);
  if (!temp) return failed(temp.error());

  Result<void> done = set_mode(temp->get(), mode);
  if (done) {
    done = write_all(temp->get(), bytes);
    if (!done && done.error().os_error()) {
      done = fail(Error::system(*done.error().os_error(), " at path " + shown_path(folder_of(target) / temp_name)));
    }
  }
  // The data must reach storage before the rename, or a power loss could leave the target's name
  // on a file whose content was lost.
  if (done && durable) done = full_fsync(temp->get());
  if (done) file_step();
  bool at_rename = false;
  // Both names are relative to one folder descriptor, so the rename stays within that folder.
  if (done && renameat(folder, temp_name.c_str(), folder, entry->name.c_str()) != 0) {
    done = fail(Error::last_system());
    at_rename = true;
  } else if (done) {
    file_step();
  }
  // After a successful rename the temporary name no longer exists, so it is removed only on
  // failure. The error was captured earlier, and unlinkat cannot overwrite it.
  if (!done) unlinkat(folder, temp_name.c_str(), 0);
  temp->reset();
  // The rename is a change to the folder, not to the file, and needs a flush of its own.
  if (done && durable) done = flush_folder_fd(folder);
  if (!done) return failed(std::move(done.error()), at_rename);
  return {};
}

// Prepares the file like write_file_atomically_at but flushes it without being asked, and
// publishes it with a hard link instead of a rename so that an existing name wins.
Result<void> link_new_file(const fs::path& target, std::string_view bytes, mode_t mode) {
  if (has_no_parent(target)) return fail("Нет каталога");
  Result<FolderEntry> entry = open_parent(target);
  if (!entry) return fail(entry.error());
  const int folder = entry->folder.get();
  std::string temp_name;
  Result<UniqueFd> temp = create_temp_file(folder, folder_of(target), temp_name);
  if (!temp) return fail(temp.error());
  file_step();
  Result<void> done = set_mode(temp->get(), mode);
  if (done) done = write_all(temp->get(), bytes);
  if (done) done = full_fsync(temp->get());
  if (done) file_step();
  // linkat never replaces: an existing name fails with EEXIST and stays as it is.
  if (done && linkat(folder, temp_name.c_str(), folder, entry->name.c_str(), 0) != 0) {
    done = fail(Error::last_system());
  } else if (done) {
    file_step();
  }
  // Needed on success as well: linkat leaves the file with two names, and dropping this one keeps
  // the target.
  unlinkat(folder, temp_name.c_str(), 0);
  temp->reset();
  if (done) done = flush_folder_fd(folder);
  return done;
}

void file_step() {
  if (file_step_observer()) file_step_observer()();
}

// Swaps the new observer in and remembers the old one. Nested observers must end in reverse order
// of creation for the right one to come back.
ScopedFileStepObserver::ScopedFileStepObserver(std::function<void()> observer)
    : previous_(std::exchange(file_step_observer(), std::move(observer))) {}

ScopedFileStepObserver::~ScopedFileStepObserver() { file_step_observer() = std::move(previous_); }

// Asks the descriptor rather than the path, so the file checked is the file later read or written.
Result<void> require_regular_file(int fd, const fs::path& shown) {
  struct stat info {};
  if (fstat(fd, &info) != 0) return fail(Error::last_system());
  if (!S_ISREG(info.st_mode)) return fail(fmt::format("Ожидался обычный файл {}", shown_path(shown)));
  return {};
}

// Allows one byte past the limit in order to tell a full file from an oversized one. With a limit
// of 1,048,576, sixteen full reads of 65,536 reach the limit and the next asks for 1 byte: end of
// file means success, a byte means too large.
Result<std::string> read_to_end(int fd, std::size_t limit, const fs::path& shown) {
  std::string content;
  std::array<char, 65'536> buffer;
  while (content.size() <= limit) {
    const std::size_t want = std::min(buffer.size(), limit + 1 - content.size());
    const ssize_t got = read(fd, buffer.data(), want);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(Error::last_system());
    }
    content.append(buffer.data(), static_cast<std::size_t>(got));
  }
  if (content.size() > limit) return fail(fmt::format("Файл {} слишком большой", shown_path(shown)));
  return content;
}

Result<std::string> read_bounded_file(const fs::path& path, std::size_t limit, FinalLink final_link) {
  // O_NONBLOCK keeps a pipe without writer or a device from blocking the open itself.
  const int flags = O_RDONLY | O_NONBLOCK | (final_link == FinalLink::Refuse ? O_NOFOLLOW : 0);
  Result<UniqueFd> fd = open_path(path, flags);
  if (!fd) return fail(fd.error());
  if (Result<void> regular = require_regular_file(fd->get(), path); !regular) return fail(regular.error());
  return read_to_end(fd->get(), limit, path);
}

Result<void> write_file_plainly(const fs::path& path, std::string_view bytes) {
  // Non-blocking, so a FIFO planted at the path cannot hold the writer; only a regular file is written.
  Result<UniqueFd> fd = open_path(path, O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK, 0666);
  if (!fd) return fail(fd.error());
  if (Result<void> regular = require_regular_file(fd->get(), path); !regular) return regular;
  if (Result<void> written = write_all(fd->get(), bytes); !written) return written;
  // Closed by hand because close can report a late write error, which a destructor would lose.
  // release() gives up ownership first, so the descriptor is not closed twice.
  if (close(fd->release()) != 0) return fail(Error::last_system());
  return {};
}

Result<std::string> read_regular_file(const fs::path& path) {
  return read_bounded_file(path, kMaxReadSize, FinalLink::Refuse);
}

// `bytes` is a by-value view that shrinks as data goes out: if write takes 4 of 10 bytes, the next
// call starts at the fifth with 6 left. Empty input succeeds without a call.
Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail(Error::last_system());
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

// Ten characters are the four of ".tmp" plus six from the alphabet of temporary_name.
bool is_temporary_name(std::string_view name) {
  if (name.size() != 10 || !name.starts_with(".tmp")) return false;
  for (char c : name.substr(4)) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

Result<void> remove_temporary_files(const fs::path& folder) {
  Result<std::vector<std::string>> names = folder_names(folder);
  if (!names) return names.error().is_not_found() ? Result<void>() : fail(names.error());
  for (const std::string& name : *names) {
    if (!is_temporary_name(name)) continue;
    Result<void> removed = remove_file(folder / name);
    // A file that vanished between the listing and its removal is no failure; another error stops
    // the sweep with later files left in place.
    if (!removed && !removed.error().is_not_found()) return removed;
  }
  return {};
}

Result<void> flush_folder(const fs::path& folder) {
  Result<UniqueFd> fd = open_path(folder.empty() ? fs::path(".") : folder, O_RDONLY | O_DIRECTORY);
  if (!fd) return fail(fd.error());
  return full_fsync(fd->get());
}

Result<void> ensure_root_directory(const fs::path& path, mode_t mode) {
  Result<FolderEntry> entry = open_parent(path);
  if (!entry) return fail(entry.error());
  const int parent = entry->folder.get();
  const char* name = entry->name.c_str();
  struct stat info {};
  // Looks first and creates only on ENOENT. When mkdirat loses a race, the loop looks again and
  // falls through to the ownership check below; a folder made here returns from inside the loop.
  for (int attempt = 0; fstatat(parent, name, &info, AT_SYMLINK_NOFOLLOW) != 0; ++attempt) {
    if (errno != ENOENT) return fail(Error::last_system());
    // Created with its final mode, so it is never looser than asked, even for a moment; the umask
    // can only take bits away, which the chmod puts back. The chmod goes through the folder just
    // made, never through a link put in its place.
    if (mkdirat(parent, name, mode & 07777) != 0) {
      // Another process made it meanwhile: check what it made, as for any existing folder.
      if (errno == EEXIST && attempt < kNameAttempts) continue;
      return fail(Error::last_system());
    }
    // O_NOFOLLOW and O_DIRECTORY make this fail if something else has taken the name since
    // mkdirat.
    const int made = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (made < 0) return fail(Error::last_system());
    UniqueFd held(made);
    if (fchmod(made, mode) != 0) return fail(Error::last_system());
    return {};
  }
  // The status was read without following links, so a link to a good folder is refused. Mode 0755
  // passes, while 0775 keeps the group's write bit under the mask and fails.
  const bool safe = S_ISDIR(info.st_mode) && info.st_uid == 0 && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
  if (!safe) return fail(fmt::format("Небезопасный каталог {}", shown_path(path)));
  return {};
}

}  // namespace brivel::platform
