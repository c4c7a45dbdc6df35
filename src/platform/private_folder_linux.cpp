#include "platform/private_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <fmt/core.h>

#include "platform/sysroot_files.h"
#include "platform/system_path.h"

namespace brivel::platform {

namespace fs = std::filesystem;

namespace {

std::unexpected<Error> unsafe(const fs::path& path, std::string_view reason) {
  return fail(fmt::format("Небезопасный каталог {}: {}", shown_path(path), reason));
}

// Empty when the folder is fit to hold what only its owner may change.
std::string unfit_owner_or_mode(const struct stat& info, bool root_may_own) {
  const uid_t me = geteuid();
  if (info.st_uid != me && !(root_may_own && info.st_uid == 0)) {
    return fmt::format("его владелец — другой пользователь (UID {})", info.st_uid);
  }
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "в него могут писать другие пользователи";
  return {};
}

}  // namespace

Result<fs::path> prepare_private_folder(const fs::path& path) {
  Result<FolderEntry> entry = open_parent(path);
  if (!entry) return fail(entry.error());
  const int parent = entry->folder.get();
  const char* name = entry->name.c_str();
  struct stat parent_info {};
  if (fstat(parent, &parent_info) != 0) return fail(Error::last_system());
  if (std::string why = unfit_owner_or_mode(parent_info, true); !why.empty()) return unsafe(path.parent_path(), why);

  const bool made = mkdirat(parent, name, 0700) == 0;
  if (!made && errno != EEXIST) return fail(Error::last_system());
  struct stat info {};
  if (fstatat(parent, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return fail(Error::last_system());
  if (S_ISLNK(info.st_mode)) return unsafe(path, "это символическая ссылка");
  if (!S_ISDIR(info.st_mode)) return unsafe(path, "это не каталог");
  const int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(Error::last_system());
  UniqueFd folder(fd);
  struct stat opened {};
  if (fstat(fd, &opened) != 0) return fail(Error::last_system());
  // Swapped between the look and the open: whatever is there now was not checked.
  if (opened.st_dev != info.st_dev || opened.st_ino != info.st_ino) return unsafe(path, "его подменили");
  if (std::string why = unfit_owner_or_mode(opened, false); !why.empty()) return unsafe(path, why);
  // The umask may have taken the owner's bits; a folder just made is ours to set.
  if (made && fchmod(fd, 0700) != 0) return fail(Error::last_system());

  // The descriptor's own path: the folder just checked, reached without any link.
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string resolved(4096, '\0');
  const ssize_t length = readlink(link.c_str(), resolved.data(), resolved.size());
  if (length < 0) return fail(Error::last_system());
  if (static_cast<std::size_t>(length) >= resolved.size()) return fail(Error::system(ENAMETOOLONG));
  resolved.resize(static_cast<std::size_t>(length));
  if (!resolved.starts_with('/') || resolved.ends_with(" (deleted)")) return unsafe(path, "его подменили");
  return fs::path(resolved);
}

}  // namespace brivel::platform
