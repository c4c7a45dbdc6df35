/*
 * Fills and flushes the staging folder starting from its one kept descriptor. A name is split and
 * checked first, then its parent folder is opened afresh with openat2, and the last step (openat,
 * mkdirat, symlinkat, fstatat) acts on a single component inside that parent. No looked-up folder
 * is remembered between calls, so a link made by an earlier entry is met and refused by the next
 * lookup. exchange_entries stands apart: it takes whole paths and finds their parents through the
 * sysroot lookup.
 */
#include "platform/staging_tree.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_steps.h"
#include "platform/folder_entries.h"
#include "platform/files.h"
#include "platform/sysroot_files.h"

namespace brivel::platform {
namespace {

// The components of a staging name; nothing for a name that is empty, absolute or holds "." or "..".
std::optional<std::vector<std::string>> split_name(std::string_view name) {
  if (name.empty() || name.front() == '/') return std::nullopt;
  std::vector<std::string> parts;
  std::size_t start = 0;
  // `<=` gives a trailing slash one more round: "a/" yields "a", then an empty part at start 2,
  // and is refused. "a/b" leaves the loop with start 4, past its size of 3.
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return std::nullopt;
    parts.emplace_back(part);
    start = end + 1;
  }
  return parts;
}

std::unexpected<Error> bad_name() { return fail(Error::system(EINVAL)); }

// Flushes everything beneath the open folder `dir`, then `dir` itself. Links are not followed and
// the depth is limited, so a hostile tree cannot exhaust the stack.
Result<void> flush_folder_tree(int dir, int depth) {
  // The staging folder itself is depth 0, so folders down to depth 64 are flushed and a deeper one
  // fails the whole flush.
  if (depth > 64) return fail(Error::system(ELOOP));
  Result<std::vector<ListedEntry>> entries = folder_entries(dir);
  if (!entries) return fail(entries.error());
  for (const ListedEntry& entry : *entries) {
    // Links and special files are never opened; their names are saved with the folder that holds
    // them.
    if (!S_ISDIR(entry.mode) && !S_ISREG(entry.mode)) continue;
    const std::string& name = entry.name;
    const bool is_folder = S_ISDIR(entry.mode);
    // The entry may have changed since it was listed: O_NOFOLLOW refuses a link put in its place,
    // and O_NONBLOCK keeps the open from waiting on a FIFO.
    const int flags = (is_folder ? O_RDONLY | O_DIRECTORY : O_RDONLY | O_NONBLOCK) | O_NOFOLLOW | O_CLOEXEC;
    const int child = ::openat(dir, name.c_str(), flags);
    if (child < 0) return fail(Error::last_system());
    UniqueFd owned(child);
    Result<void> flushed = is_folder ? flush_folder_tree(child, depth + 1) : full_fsync(child);
    if (!flushed) return flushed;
    if (!is_folder) file_step();
  }
  if (Result<void> flushed = full_fsync(dir); !flushed) return flushed;
  file_step();
  return {};
}

Result<UniqueFd> open_beneath(int root, const std::string& relative, int flags) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  // The kernel applies these limits during the lookup itself, so no gap is left between a check
  // and the open.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;
  for (int attempt = 0;; ++attempt) {
    const long fd = ::syscall(SYS_openat2, root, relative.c_str(), &how, sizeof how);
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));
    // A rename racing the lookup can give EAGAIN. After 64 retries the error is returned, so
    // constant renaming cannot hold the loop forever.
    if ((errno == EINTR || errno == EAGAIN) && attempt < 64) continue;
    return fail(Error::last_system());
  }
}

}  // namespace

Result<StagingTree> StagingTree::open(const std::filesystem::path& folder) {
  // O_PATH is enough for the *at calls and needs no read permission, but it allows neither listing
  // nor fsync.
  Result<UniqueFd> fd = open_path(folder, O_PATH | O_DIRECTORY | O_NOFOLLOW);
  if (!fd) return fail(fd.error());
  return StagingTree(std::move(*fd));
}

Result<UniqueFd> StagingTree::open_parent(std::string_view name, std::string& last) const {
  std::optional<std::vector<std::string>> parts = split_name(name);
  if (!parts) return bad_name();
  last = parts->back();
  // "A/B/c" gives the folder "./A/B" and the last component "c"; a bare "c" gives ".", the root
  // itself.
  std::string folder = ".";
  for (std::size_t i = 0; i + 1 < parts->size(); ++i) folder += "/" + (*parts)[i];
  return open_beneath(root_.get(), folder, O_PATH | O_DIRECTORY);
}

Result<void> StagingTree::make_folder(std::string_view name, mode_t mode) {
  std::optional<std::vector<std::string>> parts = split_name(name);
  if (!parts) return bad_name();
  std::string done = ".";
  for (std::size_t i = 0; i < parts->size(); ++i) {
    // Each level is looked up again from the root, so a component that became a link after its
    // check stops the next round.
    Result<UniqueFd> parent = open_beneath(root_.get(), done, O_PATH | O_DIRECTORY);
    if (!parent) return fail(parent.error());
    const std::string& part = (*parts)[i];
    if (::mkdirat(parent->get(), part.c_str(), 0755) != 0) {
      if (errno != EEXIST) return fail(Error::last_system());
      // EEXIST also comes back for a file or a link, even a link to a folder; only a real folder
      // may be kept.
      struct stat info {};
      if (::fstatat(parent->get(), part.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return fail(Error::last_system());
      if (!S_ISDIR(info.st_mode)) return fail(Error::system(ENOTDIR));
    }
    // An archive may list a folder after its contents; the umask must not narrow what it asks for.
    if (i + 1 == parts->size() && ::fchmodat(parent->get(), part.c_str(), mode, 0) != 0) {
      return fail(Error::last_system());
    }
    done += "/" + part;
  }
  file_step();
  return {};
}

Result<UniqueFd> StagingTree::create_file(std::string_view name, mode_t mode) {
  std::string last;
  Result<UniqueFd> parent = open_parent(name, last);
  if (!parent) return fail(parent.error());
  // O_EXCL fails on any existing entry, a dangling link included. The file stays private at 0600
  // until its final mode is set.
  const int fd = ::openat(parent->get(), last.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(Error::last_system());
  UniqueFd file(fd);
  // fchmod ignores the umask, and the open descriptor stays writable even when `mode` is 0444.
  if (::fchmod(fd, mode) != 0) return fail(Error::last_system());
  file_step();
  return file;
}

Result<void> StagingTree::make_link(std::string_view name, std::string_view target) {
  std::string last;
  Result<UniqueFd> parent = open_parent(name, last);
  if (!parent) return fail(parent.error());
  if (::symlinkat(std::string(target).c_str(), parent->get(), last.c_str()) != 0) return fail(Error::last_system());
  file_step();
  return {};
}

Result<bool> StagingTree::holds_regular_file(std::string_view name) const {
  std::string last;
  Result<UniqueFd> parent = open_parent(name, last);
  if (!parent) {
    // A missing parent means there is no such file. A link on the way gives ELOOP instead, which
    // is returned as an error.
    if (parent.error().os_error() == ENOENT || parent.error().os_error() == ENOTDIR) return false;
    return fail(parent.error());
  }
  struct stat info {};
  if (::fstatat(parent->get(), last.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return false;
    return fail(Error::last_system());
  }
  return S_ISREG(info.st_mode);
}

Result<void> exchange_entries(const std::filesystem::path& a, const std::filesystem::path& b) {
  Result<FolderEntry> first = platform::open_parent(a);
  if (!first) return fail(first.error());
  Result<FolderEntry> second = platform::open_parent(b);
  if (!second) return fail(second.error());
  if (::renameat2(first->folder.get(), first->name.c_str(), second->folder.get(), second->name.c_str(),
                  RENAME_EXCHANGE) != 0) {
    return fail(Error::last_system());
  }
  file_step();
  return {};
}

Result<void> StagingTree::flush() const {
  // The kept root descriptor is O_PATH, so "." is opened beneath it for reading to allow listing
  // and fsync.
  Result<UniqueFd> dir = open_beneath(root_.get(), ".", O_RDONLY | O_DIRECTORY);
  if (!dir) return fail(dir.error());
  return flush_folder_tree(dir->get(), 0);
}

}  // namespace brivel::platform
