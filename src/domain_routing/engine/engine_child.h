#pragma once
// EngineChild: the engine process the supervisor started, its output going to the engine log. It is
// polled without waiting and released through stop(): SIGTERM, up to 2 s for it to end (checked every
// 20 ms), then SIGKILL and a blocking wait, so no zombie remains. Destroying a child stops it.
// Owned by the supervisor on the daemon's evaluation thread; move-only.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace brivel::domain_routing::engine {

inline constexpr std::chrono::milliseconds kStopGrace{2000};
inline constexpr std::chrono::milliseconds kStopPoll{20};

class EngineChild {
 public:
  // Starts `mac_program` (mapped into the simulated Mac on Linux) with `args`, standard input from the
  // null device and both outputs appended to `output_fd`. No time limit: it runs until stopped.
  static Result<EngineChild> start(std::string_view mac_program, const std::vector<std::string>& args, int output_fd);

  EngineChild(EngineChild&& other) noexcept;
  EngineChild& operator=(EngineChild&& other) noexcept;
  EngineChild(const EngineChild&) = delete;
  EngineChild& operator=(const EngineChild&) = delete;
  ~EngineChild();

  pid_t pid() const { return pid_; }
  // The wait status once the process has ended and been reaped.
  std::optional<int> wait_status() const { return status_; }
  // Asks the system without waiting whether the process has ended (waitpid with WNOHANG); true when
  // it has, its status recorded. The system's refusal is the error.
  Result<bool> has_exited();
  // stop_child_process: ends the process (SIGTERM, then SIGKILL after the grace time) and reaps it.
  void stop();

 private:
  explicit EngineChild(pid_t pid) : pid_(pid) {}
  pid_t pid_ = -1;  // -1: nothing to release
  std::optional<int> status_;
};

}  // namespace brivel::domain_routing::engine
