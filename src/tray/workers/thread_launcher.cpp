/*
 * Starts each piece of the tray's background work on a new detached thread, so the caller returns
 * at once and nothing is joined. std::thread copies or moves its arguments into the thread, so a
 * worker keeps its own handle, token and path after the caller's references have ended.
 */
#include "tray/workers/thread_launcher.h"

#include <chrono>
#include <system_error>
#include <thread>

#include "control/tool_runner.h"
#include "platform/tools.h"

#include "tray/workers/mode_switch.h"
#include "tray/workers/operation_workers.h"

namespace brivel::tray::workers {

void ThreadWorkerLauncher::start_mode_switch(std::shared_ptr<control::CancelToken> switch_cancel,
                                             std::uint64_t generation, bool reset) {
  std::thread(run_mode_switch, handle_, std::move(switch_cancel), generation, reset, SwitchTiming{}).detach();
}

void ThreadWorkerLauncher::start_connection_check(std::shared_ptr<control::CancelToken> check_cancel,
                                                  std::uint64_t generation) {
  std::thread(run_connection_check, handle_, std::move(check_cancel), generation).detach();
}

void ThreadWorkerLauncher::start_power_change(bool on) { std::thread(run_power_change, handle_, on).detach(); }

void ThreadWorkerLauncher::start_routing_automation(bool on, const std::filesystem::path& deferral_marker) {
  std::thread(run_routing_automation, handle_, on, deferral_marker).detach();
}

void ThreadWorkerLauncher::open(std::vector<std::string> args) {
  try {
    // The arguments move into the lambda because the thread outlives this call. The tool's result
    // is dropped, and the ten-second limit goes with the call.
    std::thread([args = std::move(args)] {
      (void)control::run_tool(tools::kOpen, args, std::chrono::seconds(10));
    }).detach();
  } catch (const std::system_error&) {
    // No thread for it: nothing is opened, as when open itself fails.
  }
}

}  // namespace brivel::tray::workers
