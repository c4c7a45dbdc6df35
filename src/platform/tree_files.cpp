/*
 * Makes, renames, links, empties and copies files and folders through open folder descriptors.
 * Paths are resolved once by open_path or open_parent, and the later steps name entries relative
 * to the descriptors these return. Removal goes depth first: remove_tree opens the top folder,
 * empty_folder lists each level with folder_entries and deletes its entries, and the top folder
 * itself goes last through its parent. Errors are returned at once, so a failed removal can leave
 * a partly emptied tree.
 */
#include "platform/tree_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string>
#include <vector>

#include "platform/file_steps.h"
#include "platform/folder_entries.h"
#include "platform/files.h"
#include "platform/sysroot_files.h"
#include "platform/unique_fd.h"

namespace brivel::platform {
namespace {

namespace fs = std::filesystem;

// The name is only a candidate: mkdirat in make_temporary_folder decides whether it is free. Each
// thread seeds its own engine, so no lock is needed.
std::string random_folder_name() {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 engine{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::string name = ".tmp";
  for (int i = 0; i < 6; ++i) name += kAlphabet[pick(engine)];
  return name;
}

// Empties the open folder `dir` (depth limited, so a hostile tree cannot exhaust the stack).
Result<void> empty_folder(int dir, int depth) {
  // The top folder has depth 0, so a folder 64 levels below it is still emptied and one at level
  // 65 ends the removal with ELOOP.
  if (depth > 64) return fail(Error::system(ELOOP));
  // The whole listing is taken before the first unlink, so deleting entries cannot disturb a
  // directory read in progress.
  Result<std::vector<ListedEntry>> entries = folder_entries(dir);
  if (!entries) return fail(entries.error());
  for (const ListedEntry& entry : *entries) {
    const std::string& name = entry.name;
    const bool is_folder = S_ISDIR(entry.mode);
    if (is_folder) {
      // The mode comes from the earlier listing. If the entry has been replaced by a link since
      // then, O_NOFOLLOW makes the open fail instead of emptying the link's target.
      const int child = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) return fail(Error::last_system());
      UniqueFd owned(child);
      if (Result<void> emptied = empty_folder(child, depth + 1); !emptied) return emptied;
    }
    // ENOENT means someone else removed the entry first, which is the wanted end state.
    if (::unlinkat(dir, name.c_str(), is_folder ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT) {
      return fail(Error::last_system());
    }
    file_step();
  }
  return {};
}

}  // namespace

Result<std::vector<ListedEntry>> folder_entries(int dir) {
  // closedir also closes the descriptor given to fdopendir. Opening "." again leaves the caller's
  // `dir` open and gives the listing its own read position.
  const int listed = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0) return fail(Error::last_system());
  DIR* stream = ::fdopendir(listed);
  if (stream == nullptr) {
    ::close(listed);
    return fail(Error::last_system());
  }
  std::vector<ListedEntry> entries;
  while (dirent* entry = ::readdir(stream)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat info {};
    // The entry itself is examined, not a link's target: a link to a folder is therefore not
    // S_ISDIR, and empty_folder unlinks it without descending.
    if (::fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    entries.push_back({name, info.st_mode});
  }
  ::closedir(stream);
  return entries;
}

Result<fs::path> make_temporary_folder(const fs::path& folder) {
  Result<UniqueFd> dir = open_path(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!dir) return fail(dir.error());
  // Only a name collision is worth another try; any other mkdirat error ends the loop at once.
  // After 16 taken names the caller gets EEXIST.
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::string name = random_folder_name();
    if (::mkdirat(dir->get(), name.c_str(), 0700) == 0) {
      file_step();
      return folder / name;
    }
    if (errno != EEXIST) return fail(Error::last_system());
  }
  return fail(Error::system(EEXIST));
}

Result<void> rename_path(const fs::path& from, const fs::path& to) {
  Result<FolderEntry> source = open_parent(from);
  if (!source) return fail(source.error());
  Result<FolderEntry> target = open_parent(to);
  if (!target) return fail(target.error());
  // Both parent folders stay open across the call, so the two names are looked up in exactly the
  // folders resolved above.
  if (::renameat(source->folder.get(), source->name.c_str(), target->folder.get(), target->name.c_str()) != 0) {
    return fail(Error::last_system());
  }
  return {};
}

Result<void> link_path(const fs::path& from, const fs::path& to) {
  Result<FolderEntry> source = open_parent(from);
  if (!source) return fail(source.error());
  Result<FolderEntry> target = open_parent(to);
  if (!target) return fail(target.error());
  if (::linkat(source->folder.get(), source->name.c_str(), target->folder.get(), target->name.c_str(), 0) != 0) {
    return fail(Error::last_system());
  }
  return {};
}

Result<void> remove_tree(const fs::path& folder) {
  Result<FolderEntry> entry = open_parent(folder);
  if (!entry) return fail(entry.error());
  const int dir = ::openat(entry->folder.get(), entry->name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) {
    if (errno == ENOENT) return {};
    return fail(Error::last_system());
  }
  UniqueFd owned(dir);
  if (Result<void> emptied = empty_folder(dir, 0); !emptied) return emptied;
  // AT_REMOVEDIR needs an empty folder, so this must follow empty_folder.
  if (::unlinkat(entry->folder.get(), entry->name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return fail(Error::last_system());
  }
  return {};
}

Result<void> copy_new_file(const fs::path& from, const fs::path& to, mode_t mode) {
  // O_NONBLOCK keeps the open from waiting for a writer when `from` is a pipe;
  // require_regular_file then refuses anything but a regular file.
  Result<UniqueFd> source = open_path(from, O_RDONLY | O_NONBLOCK);
  if (!source) return fail(source.error());
  if (Result<void> regular = require_regular_file(source->get(), from); !regular) return regular;
  // The file stays 0600 while it is being filled and gets its final mode only when complete.
  Result<UniqueFd> target = open_path(to, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!target) return fail(target.error());
  std::vector<char> buffer(1 << 20);
  for (;;) {
    // One 1 MiB buffer is reused, so memory use does not grow with the file. A read cut short by a
    // signal is repeated.
    const ssize_t got = ::read(source->get(), buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(Error::last_system());
    }
    if (got == 0) break;
    if (Result<void> written = write_all(target->get(), std::string_view(buffer.data(), static_cast<std::size_t>(got)));
        !written) {
      return written;
    }
  }
  // fchmod sets the mode without the umask applied at creation, and comes before the flush so that
  // the flush follows the last change.
  if (::fchmod(target->get(), mode) != 0) return fail(Error::last_system());
  return full_fsync(target->get());
}

}  // namespace brivel::platform
