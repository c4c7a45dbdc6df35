#pragma once
// The run loop around the controller and its timer thread. The shell's loop runs on the main
// thread; at Ready the controller gets a Tick and the channel is drained, and after every iteration
// of the loop (every wake-up task) the channel is drained again. A drain stops at the first pass
// that asks to exit; otherwise the last pass's wake-up instant goes to the timer thread, which
// posts Tick when it comes. Main thread only, except the timer thread and the TimerState.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "core/error.h"
#include "controller/loop/event_loop.h"
#include "controller/loop/wake.h"

namespace brivel::desktop::runtime {

// The one deadline the timer thread waits for, shared with the main thread.
struct TimerState {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

void set_timer_deadline(TimerState& timer, std::chrono::steady_clock::time_point at);

// Posts Tick (through `post_tick`) each time the deadline passes, clearing it; ends when a post
// fails.
void run_timer_thread(std::shared_ptr<TimerState> timer, std::function<bool()> post_tick);

// What the loop drives; every call is made on the main thread.
struct RunLoopHooks {
  std::function<void(Wake&)> handle_tick;  // a pass with Tick
  std::function<bool(Wake&)> handle_next;  // a pass with the next queued event; false when none
  std::function<void()> reopen;            // the system asks the application to re-open
  std::function<bool()> post_tick;         // for the timer thread; false once the controller is gone
};

// Runs `loop` until it ends. Exit code 0: success; any other: "Главный цикл завершён с кодом {}".
Result<void> run_event_loop(EventLoop& loop, RunLoopHooks hooks);

}  // namespace brivel::desktop::runtime
