#pragma once
// The routing daemon's wake-up sources. On a Mac: a raw routing socket (AF_ROUTE) that receives one
// rt_msghdr per change of the routing table, and a kqueue watching a folder's vnode. Here: a
// datagram listener in the simulated Mac's ".sim/route-socket/" folder, to which the simulated
// route table sends the same message bytes, and inotify on the folder. Both descriptors are
// pollable, non-blocking and close-on-exec. One owner thread each.
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "platform/unique_fd.h"

namespace brivel::platform {

class RouteSocket {
 public:
  // None when the socket cannot be opened.
  static std::optional<RouteSocket> open();
  RouteSocket(RouteSocket&& other) noexcept;
  RouteSocket& operator=(RouteSocket&& other) noexcept;
  RouteSocket(const RouteSocket&) = delete;
  ~RouteSocket();

  int fd() const { return fd_.get(); }

 private:
  RouteSocket(UniqueFd fd, std::filesystem::path bound) : fd_(std::move(fd)), bound_(std::move(bound)) {}
  UniqueFd fd_;
  std::filesystem::path bound_;
};

enum class FolderEvent { Changed, Unrelated, Gone };

class FolderWatch {
 public:
  // None on any failure (a missing folder, a file in its place, no watch left).
  static std::optional<FolderWatch> open(const std::filesystem::path& folder);
  FolderWatch(FolderWatch&&) = default;
  FolderWatch& operator=(FolderWatch&&) = default;

  int fd() const { return queue_.get(); }
  // One pending event, without waiting: an entry of the folder created, removed or renamed is
  // Changed; the folder itself deleted, moved or unmounted, or nothing pending, is Gone.
  FolderEvent next_event();
  // The same, with entries whose name `relevant` rejects left out: only those give Unrelated.
  FolderEvent next_event(const std::function<bool(std::string_view name)>& relevant);

 private:
  explicit FolderWatch(UniqueFd queue) : queue_(std::move(queue)) {}
  UniqueFd queue_;
};

}  // namespace brivel::platform
