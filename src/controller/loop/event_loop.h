#pragma once
// The event loop as the controller's run loop uses it: the shell's run events (ready, main events
// cleared, exit requested with an optional code that may be prevented, re-open), its proxy that
// posts a task to the main thread's loop from any thread, and a request to exit with a code.
// ShellEventLoop puts it on a built Shell; HeadlessEventLoop (headless_event_loop.h) runs it where
// there is no shell.
#include <functional>
#include <memory>

#include "desktop/shell/shell.h"

namespace brivel::desktop::runtime {

using desktop::EventLoopProxy;
using desktop::RunEvent;

// Main thread only, except proxy() whose result any thread may use.
class EventLoop {
 public:
  virtual ~EventLoop() = default;
  virtual std::shared_ptr<EventLoopProxy> proxy() = 0;
  // Runs the loop on the calling thread and calls `on_run_event` for each run event; returns the
  // exit code once the loop has ended.
  virtual int run(std::function<void(RunEvent&)> on_run_event) = 0;
  // Raises ExitRequested with `code`; the loop ends unless the handler prevents it.
  virtual void request_exit(int code) = 0;
};

// The loop of a built shell. The shell outlives this object.
class ShellEventLoop final : public EventLoop {
 public:
  explicit ShellEventLoop(Shell& shell) : shell_(shell) {}
  std::shared_ptr<EventLoopProxy> proxy() override { return shell_.proxy(); }
  int run(std::function<void(RunEvent&)> on_run_event) override {
    return shell_.run([handler = std::move(on_run_event)](Shell&, RunEvent& event) { handler(event); });
  }
  void request_exit(int code) override { shell_.request_exit(code); }

 private:
  Shell& shell_;
};

}  // namespace brivel::desktop::runtime
