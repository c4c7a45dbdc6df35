#include "platform/process_facts.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/sysroot_files.h"
#include "platform/system_path.h"
#include "platform/unique_fd.h"

namespace brivel::platform {

Result<PeerIdentity> peer_identity(int socket_fd) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return fail(Error::last_system());
  return PeerIdentity{credentials.uid, credentials.gid};
}

Result<std::filesystem::path> executable_path() {
  std::error_code error;
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return fail(Error::system(error.value()));
  return path;
}

Result<std::filesystem::path> mac_executable_path() {
  namespace fs = std::filesystem;
  // With no simulated Mac to run in, the program is outside any.
  Result<int> root = sysroot_descriptor();
  if (!root) return fs::path();
  Result<fs::path> host = executable_path();
  if (!host) return fail(host.error());
  // Where the kept root lies now: its name may have changed since it was checked.
  std::error_code error;
  const fs::path root_now = fs::read_symlink("/proc/self/fd/" + std::to_string(*root), error);
  if (error) return fail(Error::system(error.value()));
  auto at = host->begin();
  for (const fs::path& part : root_now) {
    if (at == host->end() || *at != part) return fs::path();
    ++at;
  }
  fs::path mac = "/";
  for (; at != host->end(); ++at) mac /= *at;
  if (mac == "/") return fs::path();
  // The same file, not merely the same name: the executable may have been replaced since it started.
  Result<UniqueFd> file = open_path(system_path(mac), O_PATH | O_NOFOLLOW);
  if (!file) return fs::path();
  struct stat named {}, running {};
  if (::fstat(file->get(), &named) != 0 || ::stat("/proc/self/exe", &running) != 0) return fail(Error::last_system());
  if (named.st_dev != running.st_dev || named.st_ino != running.st_ino) return fs::path();
  return mac;
}

std::optional<std::string> boot_identity() {
  // A kernel file, not one of the simulated Mac's: it is read as it is.
  std::ifstream file("/proc/sys/kernel/random/boot_id");
  std::string id;
  if (!std::getline(file, id) || id.empty() || id.size() > 64) return std::nullopt;
  return id;
}

std::optional<std::string> process_start_identity(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return std::nullopt;
  char buffer[1024];
  ssize_t size = -1;
  do {
    size = ::read(fd.get(), buffer, sizeof buffer);
  } while (size < 0 && errno == EINTR);
  if (size <= 0) return std::nullopt;
  // The command name in parentheses may hold anything; the fields follow the last ')'.
  const std::string_view stat(buffer, static_cast<std::size_t>(size));
  const std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = stat.substr(close + 1);
  // Field 3 is the state; field 22 the start time.
  std::string_view field;
  for (int number = 3; number <= 22; ++number) {
    const std::size_t begin = rest.find_first_not_of(' ');
    if (begin == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(begin);
    const std::size_t end = std::min(rest.find(' '), rest.size());
    field = rest.substr(0, end);
    rest.remove_prefix(end);
    if (number == 3 && (field == "Z" || field == "X")) return std::nullopt;
  }
  if (field.empty() || field.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  return std::string(field);
}

namespace {

// Glibc 2.36 declares the pidfd calls without C linkage for C++, so the system calls are made directly.
int pidfd_open_call(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U)); }

}  // namespace

std::optional<ProcessHandle> ProcessHandle::open(pid_t pid, std::string_view start) {
  if (pid <= 0) return std::nullopt;
  UniqueFd fd(pidfd_open_call(pid));  // always close-on-exec
  if (fd.get() < 0) return std::nullopt;
  // Checked after the pidfd is held: a matching start now proves the pidfd is that process.
  const std::optional<std::string> now = process_start_identity(pid);
  if (!now || *now != start) return std::nullopt;
  return ProcessHandle(fd.release());
}

Result<void> ProcessHandle::signal(int number) const {
  if (::syscall(SYS_pidfd_send_signal, fd_, number, nullptr, 0U) == 0 || errno == ESRCH) return {};
  return fail(Error::last_system());
}

bool ProcessHandle::ended_within(std::chrono::milliseconds wait) const {
  const auto give_up = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
    pollfd exited{fd_, POLLIN, 0};
    const int ready = ::poll(&exited, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0)));
    if (ready > 0) return true;
    if (ready == 0 || errno != EINTR) return false;
  }
}

ProcessHandle::ProcessHandle(ProcessHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

ProcessHandle& ProcessHandle::operator=(ProcessHandle&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

ProcessHandle::~ProcessHandle() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace brivel::platform
