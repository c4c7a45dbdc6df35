#pragma once
// The application's WorkerLauncher: each start runs its worker on a detached thread holding its
// own controller handle; the worker ends by itself after its one post.
#include "tray/controller_loop.h"
#include "tray/worker_launcher.h"

namespace brivel::tray::workers {

class ThreadWorkerLauncher final : public WorkerLauncher {
 public:
  explicit ThreadWorkerLauncher(ControllerHandle handle) : handle_(std::move(handle)) {}
  void start_mode_switch(std::shared_ptr<control::CancelToken> switch_cancel, std::uint64_t generation,
                         bool reset) override;
  void start_connection_check(std::shared_ptr<control::CancelToken> check_cancel, std::uint64_t generation) override;
  void start_power_change(bool on) override;
  void start_routing_automation(bool on, const std::filesystem::path& deferral_marker) override;
  void open(std::vector<std::string> args) override;

 private:
  ControllerHandle handle_;
};

}  // namespace brivel::tray::workers
