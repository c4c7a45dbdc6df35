/*
 * Finds the folder that stands in for a Mac's root, checks it once, and maps macOS paths and
 * program names into it. The first call that needs the root goes through state_locked(), which
 * names the folder, has open_root() open and check it, and keeps the path with either the
 * descriptor or the refusal in g_root; later calls reuse that answer. system_path() only joins
 * names and works even when the root was refused, while open_program() resolves through the kept
 * descriptor. In a loadable module expect_root_from_loader() must run before the first use, and
 * receive_root() then supplies the root.
 */
#include "platform/system_path.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/core.h>

namespace brivel::platform {
namespace {

namespace fs = std::filesystem;

// The host's own folders: none of them, nor anything beneath the first group, is ever a simulated
// Mac, whatever file was planted in it.
constexpr std::string_view kHostTrees[] = {"/bin", "/boot", "/dev", "/etc", "/lib", "/lib32", "/lib64", "/libx32",
                                           "/proc", "/run", "/sbin", "/sys", "/usr"};
// Refused only as the folder itself, so a simulated Mac may lie deeper: "/tmp" is refused,
// "/tmp/mac" passes this list. That is why "/var/tmp" needs an entry beside "/var".
constexpr std::string_view kHostFolders[] = {"/home", "/media", "/mnt", "/opt", "/root", "/srv", "/tmp", "/var",
                                             "/var/tmp", "/var/lib", "/var/log", "/var/run", "/var/cache"};

// Once `read` is true, `path` is set and either `fd` is open or `refusal` says why not. A refused
// root keeps its path, so mapping still has something to join to.
struct RootState {
  fs::path path;
  UniqueFd fd;
  std::optional<Error> refusal;
  bool read = false;
};

// Guards g_root; the atomic flag below is read and set without needing it.
std::mutex g_mutex;
RootState g_root;
// In a loadable module's copy: the root comes only from the loader, never from its name. Constant-
// initialised, so the module's earliest constructor may set it.
constinit std::atomic<bool> g_root_from_loader{false};

// HOME wins, then the password entry of the real uid. With neither, or with "/" as the home, a
// folder per uid keeps users apart: uid 1000 gets /tmp/brivel-1000/.local/share/brivel/sysroot.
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

// An empty variable counts as unset. A relative name is joined to the current folder at the first
// use, so a later change of folder does not move the root.
fs::path named_root() {
  const char* env = std::getenv("BRIVEL_SYSROOT");
  fs::path named = env != nullptr && *env != '\0' ? fs::path(env) : default_root();
  if (named.is_relative()) {
    std::error_code ec;
    const fs::path here = fs::current_path(ec);
    named = here / named;
  }
  // Works on the text alone: "/usr/share/../lib" becomes "/usr/lib" without a look at the disk.
  // mac_path_of() relies on the root having this form when it compares paths.
  fs::path normal = named.lexically_normal();
  // "/a/b/" names the folder b: its name is the last component.
  if (normal.filename().empty() && normal.has_relative_path()) normal = normal.parent_path();
  return normal;
}

// Inode numbers repeat across file systems, so the device has to match too.
bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Compares whole components: against "/usr", "/usr/lib" gives "lib" and "/usr" gives ".", both
// within; "/usrlocal" gives "../usrlocal" and is outside.
bool is_within(const fs::path& path, std::string_view tree) {
  const fs::path relative = path.lexically_relative(fs::path(tree));
  return !relative.empty() && *relative.begin() != "..";
}

// Where the opened folder really is, as the kernel names it; empty when it cannot say.
fs::path real_location(int fd) {
  char buffer[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t size = ::readlink(link.c_str(), buffer, sizeof buffer);
  // readlink() cuts a long name silently and adds no terminator, so a completely filled buffer may
  // hold only part of the path and counts as unknown.
  if (size <= 0 || static_cast<std::size_t>(size) >= sizeof buffer) return {};
  return fs::path(std::string(buffer, static_cast<std::size_t>(size)));
}

// Whether the opened folder is one of the host's own, by identity and by where it lies.
bool is_host_folder(int fd, const struct stat& opened) {
  struct stat host {};
  // When "/" cannot be examined the answer is yes: doubt leads to refusal, here and for an unknown
  // location below.
  if (::stat("/", &host) != 0 || same_file(opened, host)) return true;
  for (std::string_view folder : kHostTrees) {
    // Identity catches a host folder reached under another name, such as a bind mount; a folder
    // missing on this host is skipped.
    if (::stat(std::string(folder).c_str(), &host) == 0 && same_file(opened, host)) return true;
  }
  for (std::string_view folder : kHostFolders) {
    if (::stat(std::string(folder).c_str(), &host) == 0 && same_file(opened, host)) return true;
  }
  // Identity says nothing about folders beneath a host tree, so the place itself is compared as
  // well.
  const fs::path location = real_location(fd);
  if (location.empty() || location == "/") return true;
  for (std::string_view tree : kHostTrees) {
    if (is_within(location, tree)) return true;
  }
  for (std::string_view folder : kHostFolders) {
    if (location == fs::path(folder)) return true;
  }
  return false;
}

// Returns a new descriptor for the caller to own, or -1 with errno from the last try.
long open_beneath(int root, const char* relative, std::uint64_t flags, std::uint64_t resolve) {
  open_how how{};
  how.flags = flags | O_CLOEXEC;
  how.resolve = resolve;
  long fd;
  // EAGAIN: a rename raced the lookup; the kernel asks to try again.
  for (int attempt = 0;; ++attempt) {
    fd = ::syscall(SYS_openat2, root, relative, &how, sizeof how);
    // Retries are bounded: attempts 0 to 63 may repeat, so a lookup that keeps being disturbed
    // gives up after 65 calls.
    if (fd >= 0 || !((errno == EINTR || errno == EAGAIN) && attempt < 64)) return fd;
  }
}

// One message for a mark that is absent, of the wrong kind or of another owner.
std::string not_a_mac(const fs::path& root) {
  return fmt::format(
      "Каталог {} не является имитацией Mac: в нём нет файла {} того же владельца, что и сам каталог. "
      "Укажите в BRIVEL_SYSROOT имитацию, созданную brivel-sim",
      root.string(), kSysrootMark);
}

// Opens and checks the named root; the refusal names the folder in Russian.
Result<UniqueFd> open_root(const fs::path& root) {
  // O_NOFOLLOW covers only the last component; links earlier in the path are still followed, which
  // is why is_host_folder() asks where the folder really lies.
  const int raw = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (raw < 0) {
    // Saved first, because lstat() may overwrite errno before the general message uses it.
    const int error = errno;
    struct stat entry {};
    if (::lstat(root.c_str(), &entry) == 0 && S_ISLNK(entry.st_mode)) {
      return fail(fmt::format("Путь {} к имитации Mac — символическая ссылка; укажите в BRIVEL_SYSROOT сам каталог",
                              root.string()));
    }
    return fail(Error::system(error).context(fmt::format("Не удалось открыть имитацию Mac {}", root.string())));
  }
  UniqueFd fd(raw);
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) {
    return fail(Error::last_system().context(fmt::format("Не удалось открыть имитацию Mac {}", root.string())));
  }
  // From here on the checks use the descriptor, not the name, so renaming or replacing the folder
  // meanwhile cannot change what is judged.
  if (is_host_folder(fd.get(), opened)) {
    return fail(fmt::format("Каталог {} принадлежит самой этой машине и не может быть имитацией Mac", root.string()));
  }
  const std::string mark(kSysrootMark);
  const long mark_fd = open_beneath(fd.get(), mark.c_str(), O_PATH | O_NOFOLLOW,
                                    RESOLVE_IN_ROOT | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV);
  if (mark_fd < 0) {
    // Lack of access is told apart, so the user is not told that a folder is no simulated Mac when
    // its mark merely could not be reached.
    if (errno == EACCES || errno == EPERM) {
      return fail(Error::last_system().context(fmt::format("Нет доступа к имитации Mac {}", root.string())));
    }
    return fail(not_a_mac(root));
  }
  UniqueFd held(static_cast<int>(mark_fd));
  struct stat facts {};
  if (::fstat(held.get(), &facts) != 0 || !S_ISREG(facts.st_mode) || facts.st_uid != opened.st_uid) {
    return fail(not_a_mac(root));
  }
  // Another user's Mac holds programs that user may change: root would run them as root.
  if (opened.st_uid != 0 && opened.st_uid != ::geteuid()) {
    return fail(fmt::format("Имитация Mac {} принадлежит другому пользователю (uid {}); нужна имитация, "
                            "принадлежащая root или пользователю, от имени которого запущена программа",
                            root.string(), opened.st_uid));
  }
  return fd;
}

// The caller holds g_mutex. A refusal is kept like a success: a folder marked afterwards is
// noticed only after a reset.
RootState& state_locked() {
  // Reached in a module before receive_root(). Setting `read` here also keeps the environment from
  // being consulted below.
  if (!g_root.read && g_root_from_loader) {
    // "/" as the name puts every absolute path under the root, so each one meets the refusal.
    g_root.path = "/";
    g_root.refusal = Error::message("Модуль программы не получил имитацию Mac от загрузившей его программы");
    g_root.read = true;
  }
  if (!g_root.read) {
    g_root.path = named_root();
    Result<UniqueFd> fd = open_root(g_root.path);
    if (fd) {
      g_root.fd = std::move(*fd);
    } else {
      g_root.refusal = fd.error();
    }
    g_root.read = true;
  }
  return g_root;
}

// Looks at whole components, so a name like "a..b" is no parent step.
bool has_parent_step(const fs::path& path) {
  for (const fs::path& part : path) {
    if (part == "..") return true;
  }
  return false;
}

}  // namespace

// The reference outlives the lock, so receive_root() and the test reset must not run while a
// caller still reads it.
const fs::path& sysroot() {
  std::lock_guard lock(g_mutex);
  return state_locked().path;
}

// The number is lent: g_root keeps ownership, and callers must not close it.
Result<int> sysroot_descriptor() {
  std::lock_guard lock(g_mutex);
  const RootState& state = state_locked();
  if (state.refusal) return fail(*state.refusal);
  return state.fd.get();
}

Result<void> check_sysroot() {
  Result<int> fd = sysroot_descriptor();
  if (!fd) return fail(fd.error());
  return {};
}

fs::path system_path(const fs::path& mac_path) {
  if (!mac_path.is_absolute()) return mac_path;
  // relative_path() drops the leading "/"; joining an absolute path would replace the root instead
  // of extending it.
  return sysroot() / mac_path.relative_path();
}

Result<UniqueFd> open_program(std::string_view mac_program) {
  const fs::path program(mac_program);
  const fs::path name = program.filename();
  const std::string missing = fmt::format("Нет программы {} в имитации Mac", mac_program);
  // Refuses names that cannot be a program before the root is touched: "/bin/" has an empty last
  // component, and ".." is not allowed even where it would stay inside.
  if (!program.is_absolute() || has_parent_step(program) || name.empty() || name == "." || mac_program.empty()) {
    return fail(missing);
  }
  Result<int> root = sysroot_descriptor();
  if (!root) return fail(root.error());
  const std::string relative = program.relative_path().string();
  // Links inside are followed the way the Mac would follow them, with "/" meaning the root; the
  // result is the file that is started, by this descriptor.
  const long fd = open_beneath(*root, relative.c_str(), O_PATH,
                               RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV);
  if (fd < 0) return fail(Error::last_system().context(missing));
  UniqueFd held(static_cast<int>(fd));
  struct stat facts {};
  if (::fstat(held.get(), &facts) != 0) return fail(Error::last_system().context(missing));
  // One execute bit of the three is enough; whether this user may run the file is not decided
  // here.
  if (!S_ISREG(facts.st_mode) || (facts.st_mode & 0111) == 0) return fail(missing);
  return held;
}

// The descriptor serves only as the check and is dropped; the answer is the joined name, with
// links inside it left unresolved.
Result<fs::path> program_path(std::string_view mac_program) {
  Result<UniqueFd> program = open_program(mac_program);
  if (!program) return fail(program.error());
  return system_path(fs::path(mac_program));
}

std::optional<fs::path> mac_path_of(const fs::path& actual) {
  const fs::path normal = actual.lexically_normal();
  const fs::path relative = normal.lexically_relative(sysroot());
  // A path outside the root gives a relative form with "..", and a relative path gives an empty
  // one; neither has a macOS name.
  if (!normal.is_absolute() || relative.empty() || has_parent_step(relative)) return std::nullopt;
  if (relative == ".") return fs::path("/");
  return fs::path("/") / relative;
}

std::string shown_path(const fs::path& path) {
  if (std::optional<fs::path> mac = mac_path_of(path)) return mac->string();
  return path.string();
}

void expect_root_from_loader() { g_root_from_loader = true; }

Result<void> receive_root(int descriptor, const fs::path& named) {
  struct stat facts {};
  if (descriptor < 0 || ::fstat(descriptor, &facts) != 0 || !S_ISDIR(facts.st_mode) || !named.is_absolute()) {
    return fail("Модуль программы получил вместо имитации Mac не каталог");
  }
  // The caller keeps its own descriptor; the module holds a copy that is closed when another
  // program is executed.
  const int copy = ::fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return fail(Error::last_system().context("Модуль программы не получил имитацию Mac"));
  std::lock_guard lock(g_mutex);
  // Replaces an earlier root or refusal whole; `read` set to true makes state_locked() return this
  // one as it is.
  g_root = RootState{.path = named, .fd = UniqueFd(copy), .refusal = std::nullopt, .read = true};
  return {};
}

void reset_sysroot_for_testing() {
  std::lock_guard lock(g_mutex);
  // A module could not find its root again by itself: after a reset it would answer with the
  // refusal until receive_root() ran once more.
  if (g_root_from_loader) return;
  g_root = RootState{};
}

}  // namespace brivel::platform
