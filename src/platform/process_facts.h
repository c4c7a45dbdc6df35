#pragma once
// Facts about processes that the helper's and the tunnel's checks rely on: who is on the other end
// of a Unix stream socket, and where the running executable lies. Stateless; thread-safe.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace brivel::platform {

struct PeerIdentity {
  uid_t uid = 0;  // effective uid of the peer when it connected
  gid_t gid = 0;  // effective gid
  bool operator==(const PeerIdentity&) const = default;
};

// The peer's effective ids of a connected Unix stream socket (getpeereid on a Mac, SO_PEERCRED here).
Result<PeerIdentity> peer_identity(int socket_fd);

// The absolute path of the running executable.
Result<std::filesystem::path> executable_path();

// The running executable as a path of the simulated Mac (on a Mac, executable_path): the file at
// that path beneath the root must be the running executable itself. An empty path when the
// program runs from outside the simulated Mac (a build tree): no bundle of the host is ever read
// or replaced as ours.
Result<std::filesystem::path> mac_executable_path();

// A text that names the current boot of the machine and changes with every restart (the kernel's
// boot id here, the boot time on a Mac): a process id recorded with it is known stale after a
// reboot. Nothing when the system does not tell.
std::optional<std::string> boot_identity();

// When the live process `pid` started, as a text that another process given the same id later
// cannot share (the start time in clock ticks since boot here, the start time on a Mac). Nothing
// when no such process lives: it has exited, or it is a zombie waiting for its parent.
std::optional<std::string> process_start_identity(pid_t pid);

// A hold on one process that is not our child, which stays with it even after its id is given to
// another (a pidfd here, a kqueue process filter on a Mac), so a signal never reaches the wrong one.
// Move-only.
class ProcessHandle {
 public:
  // The live process `pid` when its start identity is `start`; nothing when it has ended, is a
  // zombie, or the id now names another process.
  static std::optional<ProcessHandle> open(pid_t pid, std::string_view start);
  // An ended process takes no signal and that is no failure.
  Result<void> signal(int number) const;
  // Whether it has ended (a zombie counts), waiting up to `wait` for it.
  bool ended_within(std::chrono::milliseconds wait) const;

  ProcessHandle(ProcessHandle&& other) noexcept;
  ProcessHandle& operator=(ProcessHandle&& other) noexcept;
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;
  ~ProcessHandle();

 private:
  explicit ProcessHandle(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace brivel::platform
