/*
 * Provides two descriptors to poll: a datagram socket bound to a file in the simulated route
 * folder, and an inotify queue watching one folder. RouteSocket owns its socket file as well as
 * the descriptor, and a move hands over both. For a FolderWatch, the owner waits until fd() is
 * readable and then calls next_event, which sums up what one read delivers.
 */
#include "platform/change_watch.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include <fmt/core.h>

#include "platform/sysroot_files.h"
#include "platform/system_path.h"

namespace brivel::platform {
namespace {

// Changes of names only; writing to an existing file does not wake the watch.
constexpr std::uint32_t kEntryEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
// IN_IGNORED reports that the kernel has dropped the watch, after which no more events come from
// it.
constexpr std::uint32_t kGoneEvents = IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED;

}  // namespace

std::optional<RouteSocket> RouteSocket::open() {
  static std::atomic<int> counter{0};
  const std::filesystem::path folder = sysroot() / ".sim" / "route-socket";
  // The listener's name is the sim's convention: the pid and a counter.
  const std::filesystem::path path = folder / fmt::format("{}-d{}.sock", ::getpid(), counter++);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Leaves room for the terminating zero, which the zeroed address supplies. A longer path gives
  // none instead of a cut one.
  if (path.native().size() >= sizeof address.sun_path) return std::nullopt;
  std::memcpy(address.sun_path, path.c_str(), path.native().size());
  (void)create_folders(folder, 0755);
  Result<struct stat> info = status_of_entry(folder);
  if (!info || !S_ISDIR(info->st_mode)) return std::nullopt;
  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return std::nullopt;
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return std::nullopt;
  return RouteSocket(std::move(fd), path);
}

RouteSocket::RouteSocket(RouteSocket&& other) noexcept : fd_(std::move(other.fd_)), bound_(std::move(other.bound_)) {
  // A moved-from path may still hold text, and the other object's destructor would then remove the
  // file that now belongs here.
  other.bound_.clear();
}

RouteSocket& RouteSocket::operator=(RouteSocket&& other) noexcept {
  if (this != &other) {
    // The old file must go before bound_ is overwritten, as its path is known nowhere else.
    if (!bound_.empty()) (void)remove_file(bound_);
    fd_ = std::move(other.fd_);
    bound_ = std::move(other.bound_);
    other.bound_.clear();
  }
  return *this;
}

RouteSocket::~RouteSocket() {
  if (!bound_.empty()) (void)remove_file(bound_);
}

std::optional<FolderWatch> FolderWatch::open(const std::filesystem::path& folder) {
  Result<UniqueFd> opened = open_path(folder, O_RDONLY | O_DIRECTORY | O_NONBLOCK);
  if (!opened) return std::nullopt;
  UniqueFd queue(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!queue) return std::nullopt;
  // Through the open descriptor, so the watch is on the folder resolved beneath the root.
  const std::string by_descriptor = fmt::format("/proc/self/fd/{}", opened->get());
  if (::inotify_add_watch(queue.get(), by_descriptor.c_str(), kEntryEvents | kGoneEvents | IN_ONLYDIR) < 0) {
    return std::nullopt;
  }
  // The watch keeps the folder's inode, not the descriptor: holding it open would keep a deleted
  // folder from ever reporting its deletion.
  return FolderWatch(std::move(queue));
}

FolderEvent FolderWatch::next_event() {
  // With every name accepted, the answer is Changed or Gone but not Unrelated.
  return next_event([](std::string_view) { return true; });
}

FolderEvent FolderWatch::next_event(const std::function<bool(std::string_view name)>& relevant) {
  alignas(inotify_event) std::array<char, 4096> buffer{};
  ssize_t got;
  do {
    got = ::read(queue_.get(), buffer.data(), buffer.size());
  } while (got < 0 && errno == EINTR);
  // An empty queue also ends here, so calling this before the descriptor is readable reports a
  // folder that still exists as Gone.
  if (got <= 0) return FolderEvent::Gone;
  std::uint32_t seen = 0;
  bool named_relevant = false;
  for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
    inotify_event event{};
    std::memcpy(&event, buffer.data() + at, sizeof event);
    seen |= event.mask;
    const std::size_t room = static_cast<std::size_t>(got - at) - sizeof(inotify_event);
    const char* name = buffer.data() + at + sizeof(inotify_event);
    // The kernel pads names with zero bytes that event.len includes, so the name ends at the first
    // zero.
    const std::string_view entry(name, ::strnlen(name, std::min<std::size_t>(event.len, room)));
    if ((event.mask & kEntryEvents) != 0 && relevant(entry)) named_relevant = true;
    at += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
  }
  // Gone outweighs entry changes from the same read. A queue overflow reported alone has no entry
  // bits and also gives Gone, which tells the owner that its view is no longer reliable.
  if ((seen & kGoneEvents) != 0 || (seen & kEntryEvents) == 0) return FolderEvent::Gone;
  return named_relevant ? FolderEvent::Changed : FolderEvent::Unrelated;
}

}  // namespace brivel::platform
