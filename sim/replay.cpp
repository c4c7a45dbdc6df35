/*
 * Runs an operation in forked children against a simulated world, where fault rules kill or hold
 * it at a chosen program run. Recording comes first: the calls it returns set how many replays the
 * kill loop makes, and each replay begins by writing the same start world again. ChangeAtCall
 * works alongside a running operation instead: its own thread polls the world until its hold rule
 * has been reached, makes the change, then lifts the rule.
 */
#include "sim/replay.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>

#include <fmt/core.h>

namespace brivel::sim {

int run_in_child(const std::function<int()>& operation) {
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    // Stays the exit status when the operation throws. The child leaves through _exit, so exit
    // handlers and stdio buffers inherited from the parent do not run or flush twice.
    int code = 70;
    try {
      code = operation();
    } catch (...) {
    }
    ::_exit(code);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

Result<std::vector<Call>> record_steps(SysrootFixture& mac, const World& start, const std::function<int()>& operation) {
  mac.change([&](World& world) {
    world = start;
    world.calls.clear();
  });
  if (const int ended = run_in_child(operation); ended != 0) {
    return fail(fmt::format("the operation ended with {} without a fault point", ended));
  }
  return mac.world().calls;
}

void replay_with_kills(SysrootFixture& mac, const World& start, const std::vector<Call>& steps,
                       const std::function<int()>& operation,
                       const std::function<void(std::size_t, const Call&, int)>& check, bool after_acting) {
  for (std::size_t step = 1; step <= steps.size(); ++step) {
    mac.change([&](World& world) {
      world = start;
      world.calls.clear();
      world.faults.push_back(Fault{"", static_cast<int>(step), after_acting ? "kill-after" : "kill", 1, "", 0, ""});
    });
    const int ended = run_in_child(operation);
    // Must come before check: recovery run from there would otherwise meet the kill rule itself.
    // This drops any faults that came with start, too.
    mac.change([](World& world) { world.faults.clear(); });
    check(step, steps[step - 1], ended);
  }
}

ChangeAtCall::ChangeAtCall(SysrootFixture& mac, std::string program, int nth,
                           std::function<void(SysrootFixture&)> change)
    : mac_(mac), program_(std::move(program)), nth_(nth), change_(std::move(change)) {
  mac_.change([&](World& world) { world.faults.push_back(Fault{program_, nth_, "hold", 1, "", 0, ""}); });
  thread_ = std::thread([this] { watch(); });
}

ChangeAtCall::~ChangeAtCall() {
  // The thread uses the members, so it is joined before they go; a change already under way is
  // waited for. A second release finds no rule and does nothing.
  stop_ = true;
  thread_.join();
  release();
}

void ChangeAtCall::release() {
  mac_.change([&](World& world) {
    std::erase_if(world.faults, [&](const Fault& f) { return f.action == "hold" && f.program == program_ && f.nth == nth_; });
  });
}

void ChangeAtCall::watch() {
  while (!stop_) {
    const World world = mac_.world();
    const bool reached = std::any_of(world.faults.begin(), world.faults.end(), [&](const Fault& f) {
      return f.action == "hold" && f.program == program_ && f.nth == nth_ && f.seen >= nth_;
    });
    if (reached) {
      change_(mac_);
      happened_ = true;
      release();
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace brivel::sim
