#pragma once
// The application's WorkerLauncher: each start runs its worker on a detached thread holding its
// own controller handle; the worker ends by itself after its one post. When no thread can be
// started the launcher posts the worker's failed result itself, so the controller never waits for
// an answer that cannot come.
#include <functional>
#include <optional>
#include <string>

#include "controller/controller_loop.h"
#include "controller/worker_launcher.h"

namespace brivel::controller::workers {

// Runs `body` on a new detached thread; throws std::system_error when none can be made.
using ThreadStart = std::function<void(std::function<void()> body)>;
void start_detached_thread(std::function<void()> body);

class ThreadWorkerLauncher final : public WorkerLauncher {
 public:
  explicit ThreadWorkerLauncher(ControllerHandle handle, ThreadStart start = start_detached_thread)
      : handle_(std::move(handle)), start_(std::move(start)) {}
  void start_mode_switch(std::shared_ptr<control::CancelToken> switch_cancel, std::uint64_t generation,
                         bool reset) override;
  void start_connection_check(std::shared_ptr<control::CancelToken> check_cancel, std::uint64_t generation) override;
  void start_power_change(bool on) override;
  void start_routing_automation(bool on, const std::filesystem::path& deferral_marker) override;
  void open(std::vector<std::string> args) override;

 private:
  // The failure's text when `body` got no thread.
  std::optional<std::string> start(std::function<void()> body);

  ControllerHandle handle_;
  ThreadStart start_;
};

}  // namespace brivel::controller::workers
