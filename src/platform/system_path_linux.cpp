#include "platform/system_path.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "platform/unique_fd.h"

namespace brivel::platform {
namespace {

namespace fs = std::filesystem;

std::mutex g_mutex;
fs::path g_root;

fs::path default_root() {
  const char* home = std::getenv("HOME");
  std::string base;
  if (home != nullptr && *home != '\0') {
    base = home;
  } else if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr) {
    base = entry->pw_dir;
  }
  if (base.empty() || base == "/") base = "/tmp/brivel-" + std::to_string(getuid());
  return fs::path(base) / ".local/share/brivel/sysroot";
}

// The folder with every link and ".." resolved as far as it exists, so a link to "/" is seen as "/".
fs::path canonical_form(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) return path.lexically_normal();
  fs::path canonical = fs::weakly_canonical(absolute, ec);
  return ec ? absolute.lexically_normal() : canonical;
}

bool is_host_root(const fs::path& canonical) {
  if (canonical == canonical.root_path()) return true;
  struct stat folder {}, host_root {};
  return ::stat(canonical.c_str(), &folder) == 0 && ::stat("/", &host_root) == 0 &&
         folder.st_dev == host_root.st_dev && folder.st_ino == host_root.st_ino;
}

fs::path read_root() {
  std::vector<fs::path> candidates;
  const char* env = std::getenv("BRIVEL_SYSROOT");
  if (env != nullptr && *env != '\0') candidates.emplace_back(env);
  candidates.push_back(default_root());
  for (const fs::path& candidate : candidates) {
    // A root of "/" would map every macOS path onto the host itself.
    if (fs::path root = canonical_form(candidate); !is_host_root(root)) return root;
  }
  return fs::path("/tmp") / ("brivel-" + std::to_string(getuid())) / "sysroot";
}

bool has_parent_step(const fs::path& path) {
  for (const fs::path& part : path) {
    if (part == "..") return true;
  }
  return false;
}

// The program's folder, looked up beneath the root without following any link, so the path that
// is started names the same entry that was checked.
bool is_program_entry(const fs::path& mac_program) {
  fs::path folder = mac_program.parent_path().relative_path();
  if (folder.empty()) folder = ".";
  const int root = ::open(sysroot().c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (root < 0) return false;
  UniqueFd root_fd(root);
  open_how how{};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, root, folder.c_str(), &how, sizeof how);
  if (fd < 0) return false;
  UniqueFd folder_fd(static_cast<int>(fd));
  // The entry itself may be a link to the sim's binary outside the root: that is how it is installed.
  struct stat info {};
  const std::string name = mac_program.filename().string();
  return fstatat(folder_fd.get(), name.c_str(), &info, 0) == 0 && S_ISREG(info.st_mode) &&
         faccessat(folder_fd.get(), name.c_str(), X_OK, AT_EACCESS) == 0;
}

}  // namespace

const fs::path& sysroot() {
  std::lock_guard lock(g_mutex);
  if (g_root.empty()) g_root = read_root();
  return g_root;
}

fs::path system_path(const fs::path& mac_path) {
  if (!mac_path.is_absolute()) return mac_path;
  return sysroot() / mac_path.relative_path();
}

Result<fs::path> program_path(std::string_view mac_program) {
  const fs::path program(mac_program);
  const fs::path mapped = system_path(program);
  const fs::path name = program.filename();
  if (!program.is_absolute() || has_parent_step(program) || name.empty() || name == "." || !is_program_entry(program)) {
    return fail(fmt::format("Нет программы {} в имитации Mac ({})", mac_program, mapped.string()));
  }
  return mapped;
}

std::optional<fs::path> mac_path_of(const fs::path& actual) {
  const fs::path normal = actual.lexically_normal();
  const fs::path relative = normal.lexically_relative(sysroot());
  if (!normal.is_absolute() || relative.empty() || has_parent_step(relative) || relative == ".") return std::nullopt;
  return fs::path("/") / relative;
}

void reset_sysroot_for_testing() {
  std::lock_guard lock(g_mutex);
  g_root.clear();
}

}  // namespace brivel::platform
