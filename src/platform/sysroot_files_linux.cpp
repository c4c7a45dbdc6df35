#include "platform/sysroot_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include <fmt/core.h>

#include "platform/system_path.h"

namespace brivel::platform {
namespace {

namespace fs = std::filesystem;

// Where a path is opened: beneath the kept sysroot descriptor (`root` set, `rest` relative to it) or
// as given (`root` -1, `rest` the path itself, relative to the current folder when not absolute).
struct Resolution {
  int root = -1;
  fs::path rest;
};

std::unexpected<Error> escape_error(const fs::path& path) {
  return fail(Error::system(EXDEV).context(fmt::format("Путь {} выходит за пределы имитации Mac", shown_path(path))));
}

// The part of `path` under `root` when it lies there by its components, else nothing.
std::optional<std::vector<fs::path>> components_under(const fs::path& path, const fs::path& root) {
  auto at = path.begin();
  for (const fs::path& part : root) {
    if (part.empty()) continue;
    if (at == path.end() || *at != part) return std::nullopt;
    ++at;
  }
  std::vector<fs::path> rest;
  for (; at != path.end(); ++at) {
    if (!at->empty() && *at != ".") rest.push_back(*at);
  }
  return rest;
}

Result<Resolution> resolve(const fs::path& path) {
  if (!path.is_absolute()) return Resolution{-1, path};
  std::optional<std::vector<fs::path>> under = components_under(path, sysroot());
  if (!under) return Resolution{-1, path};
  fs::path rest = ".";
  for (const fs::path& part : *under) {
    if (part == "..") return escape_error(path);
    rest /= part;
  }
  // The descriptor opened and checked once at start-up: what the root's name points to now
  // does not matter.
  Result<int> root = sysroot_descriptor();
  if (!root) return fail(root.error());
  return Resolution{*root, rest.lexically_normal()};
}

Result<UniqueFd> open_resolved(const Resolution& where, const fs::path& rest, int flags, mode_t mode) {
  flags |= O_CLOEXEC;
  if (where.root < 0) {
    int fd;
    do {
      fd = ::openat(AT_FDCWD, rest.c_str(), flags, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail(Error::last_system());
    return UniqueFd(fd);
  }
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags);
  how.mode = (flags & O_CREAT) != 0 ? mode : 0;
  // Every simulated Mac is one folder tree on one file system: a mount inside it is not its own.
  how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;
  // EAGAIN: a rename raced the lookup; the kernel asks to try again.
  for (int attempt = 0;; ++attempt) {
    const long fd = ::syscall(SYS_openat2, where.root, rest.c_str(), &how, sizeof how);
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));
    if ((errno == EINTR || errno == EAGAIN) && attempt < 64) continue;
    return fail(Error::last_system());
  }
}

bool is_absent(int error) { return error == ENOENT || error == ENOTDIR; }

}  // namespace

Result<UniqueFd> open_path(const fs::path& path, int flags, mode_t mode) {
  Result<Resolution> where = resolve(path);
  if (!where) return fail(where.error());
  return open_resolved(*where, where->rest, flags, mode);
}

Result<FolderEntry> open_parent(const fs::path& given) {
  // "a/b/" names the entry "b" of "a", as it does for the system.
  const fs::path path = given.filename().empty() && given.has_relative_path() ? given.parent_path() : given;
  const fs::path name = path.filename();
  if (name.empty() || name == "." || name == "..") return fail("Нет каталога");
  fs::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  Result<UniqueFd> fd = open_path(folder, O_PATH | O_DIRECTORY);
  if (!fd) return fail(fd.error());
  return FolderEntry{std::move(*fd), name.string()};
}

Result<bool> path_exists(const fs::path& path) {
  Result<UniqueFd> fd = open_path(path, O_PATH);
  if (fd) return true;
  if (fd.error().os_error() && is_absent(*fd.error().os_error())) return false;
  return fail(fd.error());
}

Result<struct stat> status_of_entry(const fs::path& path) {
  Result<FolderEntry> entry = open_parent(path);
  if (!entry) return fail(entry.error());
  struct stat info {};
  if (fstatat(entry->folder.get(), entry->name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    return fail(Error::last_system());
  }
  return info;
}

Result<void> create_folders(const fs::path& path, mode_t mode) {
  Result<Resolution> where = resolve(path);
  if (!where) return fail(where.error());
  // Each level is looked up again beneath the root, so a link made meanwhile cannot lead out.
  fs::path done;
  for (const fs::path& part : where->rest) {
    if (part.empty() || part == "." || part == where->rest.root_path()) {
      done /= part;
      continue;
    }
    Result<UniqueFd> parent = open_resolved(*where, done.empty() ? fs::path(".") : done, O_PATH | O_DIRECTORY, 0);
    if (!parent) return fail(parent.error());
    if (mkdirat(parent->get(), part.c_str(), mode) != 0 && errno != EEXIST) return fail(Error::last_system());
    done /= part;
  }
  Result<UniqueFd> made = open_resolved(*where, where->rest, O_PATH | O_DIRECTORY, 0);
  if (!made) return fail(made.error());
  return {};
}

Result<std::vector<std::string>> folder_names(const fs::path& folder) {
  Result<UniqueFd> fd = open_path(folder, O_RDONLY | O_DIRECTORY);
  if (!fd) return fail(fd.error());
  DIR* listing = fdopendir(fd->get());
  if (listing == nullptr) return fail(Error::last_system());
  fd->release();
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(listing);
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int error = errno;
  closedir(listing);
  if (error != 0) return fail(Error::system(error));
  return names;
}

Result<void> remove_file(const fs::path& path) {
  Result<FolderEntry> entry = open_parent(path);
  if (!entry) return fail(entry.error());
  if (unlinkat(entry->folder.get(), entry->name.c_str(), 0) != 0) return fail(Error::last_system());
  return {};
}

Result<void> remove_empty_folder(const fs::path& path) {
  Result<FolderEntry> entry = open_parent(path);
  if (!entry) return fail(entry.error());
  if (unlinkat(entry->folder.get(), entry->name.c_str(), AT_REMOVEDIR) != 0) return fail(Error::last_system());
  return {};
}

Result<void> rename_in_folder(const fs::path& from, const fs::path& to) {
  if (from.parent_path() != to.parent_path() || to.filename().empty()) return fail(Error::system(EXDEV));
  Result<FolderEntry> entry = open_parent(from);
  if (!entry) return fail(entry.error());
  const std::string target = to.filename().string();
  if (target == "." || target == "..") return fail(Error::system(EINVAL));
  if (renameat(entry->folder.get(), entry->name.c_str(), entry->folder.get(), target.c_str()) != 0) {
    return fail(Error::last_system());
  }
  return {};
}

}  // namespace brivel::platform
