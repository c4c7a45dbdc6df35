/*
 * Starts a child process, polls it for its end and stops it on request or on destruction.
 * Ownership goes with the process ID: moving hands it on and stopping clears it, while the wait
 * status stays readable. Whichever of polling or stopping reaps the child records the status, and
 * after that the ID is neither waited for nor signalled again, since the system may give it to
 * another process. There is no locking, so calls on one object must not overlap.
 */
#include "domain_routing/engine/engine_child.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>
#include <utility>

#include "control/tool_runner.h"

namespace brivel::domain_routing::engine {

Result<EngineChild> EngineChild::start(std::string_view mac_program, const std::vector<std::string>& args,
                                       int output_fd) {
  Result<int> pid = control::start_program(mac_program, args, output_fd);
  if (!pid) return fail(pid.error());
  return EngineChild(*pid);
}

EngineChild::EngineChild(EngineChild&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), status_(std::exchange(other.status_, std::nullopt)) {}

EngineChild& EngineChild::operator=(EngineChild&& other) noexcept {
  if (this != &other) {
    // The child held until now must end first; overwriting its ID would leave it running with no
    // owner.
    stop();
    pid_ = std::exchange(other.pid_, -1);
    status_ = std::exchange(other.status_, std::nullopt);
  }
  return *this;
}

EngineChild::~EngineChild() { stop(); }

Result<bool> EngineChild::has_exited() {
  if (status_) return true;
  // A moved-from or stopped object has no process left, which counts as exited.
  if (pid_ < 0) return true;
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      status_ = status;
      return true;
    }
    if (done == 0) return false;
    if (errno != EINTR) return fail(Error::last_system());
  }
}

void EngineChild::stop() {
  if (pid_ < 0) return;
  // Cleared first, so a second stop(), such as the destructor's, does nothing.
  const pid_t pid = std::exchange(pid_, -1);
  if (status_) return;  // already reaped
  int status = 0;
  auto reaped = [&] {
    for (;;) {
      const pid_t done = ::waitpid(pid, &status, WNOHANG);
      if (done == pid) return true;
      // A child that can no longer be waited for (ECHILD) is gone too.
      if (done < 0 && errno == EINTR) continue;
      return done < 0;
    }
  };
  // A child that has already ended is reaped here without a signal or a sleep.
  if (reaped()) {
    status_ = status;
    return;
  }
  ::kill(pid, SIGTERM);
  const auto give_up = std::chrono::steady_clock::now() + kStopGrace;
  while (std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(kStopPoll);
    if (reaped()) {
      status_ = status;
      return;
    }
  }
  ::kill(pid, SIGKILL);
  // SIGKILL cannot be caught or ignored, so this wait needs no time limit; only EINTR repeats it.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return;
  }
  status_ = status;
}

}  // namespace brivel::domain_routing::engine
