/*
 * Connects the controller's hooks to an event loop and a timer thread. Run events reach the driver
 * on the loop's thread, which drains queued events and passes the resulting deadline to the timer
 * through the shared state. When the deadline passes, the timer posts a Tick, which comes back as
 * a queued event in a later drain.
 */
#include "controller/loop/run_loop.h"

#include <cstdlib>
#include <cstdio>
#include <thread>
#include <utility>
#include <variant>

#include <fmt/core.h>

#include "desktop/shell/shell.h"

namespace brivel::desktop::runtime {

using Clock = std::chrono::steady_clock;

void set_timer_deadline(TimerState& timer, Clock::time_point at) {
  {
    std::lock_guard lock(timer.mutex);
    timer.deadline = at;
  }
  timer.changed.notify_all();
}

void run_timer_thread(std::shared_ptr<TimerState> timer, std::function<bool()> post_tick) {
  std::unique_lock lock(timer->mutex);
  for (;;) {
    if (!timer->deadline) {
      timer->changed.wait(lock);
      continue;
    }
    const Clock::time_point now = Clock::now();
    // A notification may bring an earlier or later deadline, so after each wait the loop starts
    // over and reads it again.
    if (now < *timer->deadline) {
      timer->changed.wait_for(lock, *timer->deadline - now);
      continue;
    }
    // Cleared before posting, so one deadline yields one Tick; the thread then sleeps until a new
    // one is set.
    timer->deadline.reset();
    if (!post_tick()) return;
  }
}

namespace {

class Driver {
 public:
  Driver(EventLoop& loop, RunLoopHooks hooks, std::shared_ptr<TimerState> timer)
      : loop_(loop), hooks_(std::move(hooks)), timer_(std::move(timer)) {}

  void on_run_event(RunEvent& event) {
    switch (event.kind) {
      case RunEvent::Kind::Reopen:
        if (hooks_.reopen) hooks_.reopen();
        return;
      case RunEvent::Kind::ExitRequested:
        // Only the controller's exit and the restart carry a code; the system's own request does not.
        if (!event.exit_code) event.prevent_exit();
        return;
      case RunEvent::Kind::Ready: {
        Wake wake;
        hooks_.handle_tick(wake);
        if (std::holds_alternative<ExitRequest>(wake)) return exit();
        drain(wake);
        return;
      }
      case RunEvent::Kind::MainEventsCleared: {
        Wake wake;
        drain(wake);
        return;
      }
    }
  }

 private:
  void drain(Wake& wake) {
    if (exiting_) return;
    while (hooks_.handle_next(wake)) {
      if (std::holds_alternative<ExitRequest>(wake)) return exit();
    }
    // An empty wake leaves the timer's earlier deadline in force.
    if (const auto* at = std::get_if<Clock::time_point>(&wake)) set_timer_deadline(*timer_, *at);
  }
  void exit() {
    exiting_ = true;
    // The explicit 0 matters: a request without a code would be refused in on_run_event.
    loop_.request_exit(0);
  }

  EventLoop& loop_;
  RunLoopHooks hooks_;
  std::shared_ptr<TimerState> timer_;
  bool exiting_ = false;  // events still queued after an exit request are never handled
};

}  // namespace

Result<void> run_event_loop(EventLoop& loop, RunLoopHooks hooks) {
  auto timer = std::make_shared<TimerState>();
  try {
    // Detached: it ends when its Tick can no longer be posted; the process never waits for it.
    std::thread(run_timer_thread, timer, hooks.post_tick).detach();
  } catch (const std::system_error& error) {
    std::fprintf(stderr, "Не удалось запустить таймер: %s\n", error.what());
    std::abort();
  }
  Driver driver(loop, std::move(hooks), timer);
  const int code = loop.run([&driver](RunEvent& event) { driver.on_run_event(event); });
  // A restart also counts as success; a code such as 3 becomes an error.
  if (code != 0 && code != kRestartExitCode) return fail(fmt::format("Главный цикл завершён с кодом {}", code));
  return {};
}

}  // namespace brivel::desktop::runtime

