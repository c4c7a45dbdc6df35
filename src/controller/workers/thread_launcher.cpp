/*
 * Turns each controller request into a closure that owns copies of its arguments and passes it to
 * start, which runs it through the injected start_ function. A std::system_error from there comes
 * back as a text, and the four operations that owe an answer post it in the event type their
 * worker would have used. The generation of a mode switch or a check travels into both the worker
 * and the failure event, so either answer belongs to the same request.
 */
#include "controller/workers/thread_launcher.h"

#include <chrono>
#include <system_error>
#include <thread>

#include <fmt/core.h>

#include "control/tool_runner.h"
#include "platform/tools.h"

#include "controller/workers/mode_switch.h"
#include "controller/workers/operation_workers.h"

namespace brivel::controller::workers {

// Nothing joins a detached thread, so the body must own what it uses; an exception leaving it
// would end the process.
void start_detached_thread(std::function<void()> body) { std::thread(std::move(body)).detach(); }

std::optional<std::string> ThreadWorkerLauncher::start(std::function<void()> body) {
  try {
    // Only std::system_error becomes a text; another exception from start_ passes on to the
    // caller.
    start_(std::move(body));
    return std::nullopt;
  } catch (const std::system_error& e) {
    return fmt::format("Не удалось запустить поток операции: {} (os error {})", e.code().message(),
                       e.code().value());
  }
}

void ThreadWorkerLauncher::start_mode_switch(std::shared_ptr<control::CancelToken> switch_cancel,
                                             std::uint64_t generation, bool reset) {
  std::optional<std::string> failed = start([handle = handle_, switch_cancel, generation, reset] {
    run_mode_switch(handle, switch_cancel, generation, reset, SwitchTiming{});
  });
  if (failed) (void)handle_.post(event::SwitchFinished{{true, std::move(*failed)}, generation, std::nullopt});
}

void ThreadWorkerLauncher::start_connection_check(std::shared_ptr<control::CancelToken> check_cancel,
                                                  std::uint64_t generation) {
  std::optional<std::string> failed = start([handle = handle_, check_cancel, generation] {
    run_connection_check(handle, check_cancel, generation);
  });
  // The empty Probe is there on purpose: a result without its probe part would not end the running
  // check.
  if (failed) (void)handle_.post(event::CheckResult{std::move(*failed), event::Probe{}, generation});
}

void ThreadWorkerLauncher::start_power_change(bool on) {
  std::optional<std::string> failed = start([handle = handle_, on] { run_power_change(handle, on); });
  if (failed) (void)handle_.post(event::PowerFinished{true, std::move(*failed)});
}

void ThreadWorkerLauncher::start_routing_automation(bool on, const std::filesystem::path& deferral_marker) {
  // deferral_marker arrives by reference, so the closure keeps its own copy for after this call
  // returns.
  std::optional<std::string> failed = start([handle = handle_, on, deferral_marker] {
    run_routing_automation(handle, on, deferral_marker);
  });
  if (failed) (void)handle_.post(event::RoutingFinished{true, std::move(*failed), {}});
}

void ThreadWorkerLauncher::open(std::vector<std::string> args) {
  // No thread for it: nothing is opened, as when open itself fails.
  (void)start([args = std::move(args)] { (void)control::run_tool(tools::kOpen, args, std::chrono::seconds(10)); });
}

}  // namespace brivel::controller::workers
