#pragma once
// HeadlessEventLoop: an event loop on the calling thread with no window system: the tasks posted
// through its proxy run one by one in order, each followed by "main events cleared". The controller
// runs on it in tests and wherever this build has no window shell. The loop itself is main-thread
// only; its proxy may be used from any thread and outlives the loop safely.
#include <functional>
#include <memory>
#include <optional>

#include "controller/loop/event_loop.h"
#include "desktop/shell/task_queue.h"

namespace brivel::desktop::runtime {

class HeadlessEventLoop final : public EventLoop {
 public:
  HeadlessEventLoop();
  ~HeadlessEventLoop() override;
  HeadlessEventLoop(const HeadlessEventLoop&) = delete;
  HeadlessEventLoop& operator=(const HeadlessEventLoop&) = delete;

  std::shared_ptr<EventLoopProxy> proxy() override;
  int run(std::function<void(RunEvent&)> on_run_event) override;
  void request_exit(int code) override;

  // The system asks the running application to exit (code none) or to re-open; any thread.
  void post_system_exit();
  void post_reopen();

  struct Queue;

 private:
  std::shared_ptr<Queue> queue_;
};

}  // namespace brivel::desktop::runtime
