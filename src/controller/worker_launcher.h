#pragma once
// WorkerLauncher: how the controller starts its one-shot workers, each on a thread of its own that
// posts its result into the controller channel. The application's start gives the threaded one
// (workers/thread_launcher.h); controller tests record the starts instead. Main thread only.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "control/operation_context.h"

namespace brivel::controller {

class WorkerLauncher {
 public:
  virtual ~WorkerLauncher() = default;
  virtual void start_mode_switch(std::shared_ptr<control::CancelToken> switch_cancel, std::uint64_t generation,
                                 bool reset) = 0;
  virtual void start_connection_check(std::shared_ptr<control::CancelToken> check_cancel,
                                      std::uint64_t generation) = 0;
  virtual void start_power_change(bool on) = 0;
  virtual void start_routing_automation(bool on, const std::filesystem::path& deferral_marker) = 0;
  // "/usr/bin/open" with `args`, not waited for; a failure to start is ignored.
  virtual void open(std::vector<std::string> args) = 0;
};

}  // namespace brivel::controller
