#pragma once
// UpdateApplication: the application as the update code reaches it. It owns updates::State behind
// a Poisonable lock (update_state), sends "update-status" to the page, builds the updater from the
// embedded configuration, and sleeps the daily loop. Shared through std::shared_ptr: each update
// thread holds its own copy of the handle, so the object lives as long as the last thread.
//
// Entry points (all thread-safe):
//   start_update_check   the command check_updates and the daily loop
//   update_status        the command update_status
//   start_update_loop    once, at the end of the application's start, with the controller's notifier
//   start_pending_install  the controller's install step, when nothing else runs
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>

#include "core/error.h"
#include "core/poisonable.h"
#include "updates/update_state.h"
#include "updates/updater.h"

namespace brivel::updates {

// How the daily loop waits; the real one sleeps on the monotonic clock and resumes after signals.
class LoopTimer {
 public:
  virtual ~LoopTimer() = default;
  virtual void sleep(std::chrono::seconds period) = 0;
};
std::shared_ptr<LoopTimer> real_loop_timer();

inline constexpr std::chrono::seconds kCheckPeriod{86'400};

class UpdateApplication {
 public:
  struct Parts {
    std::shared_ptr<PageEvents> page;
    // Builds the updater for one check or installation.
    std::function<Result<std::unique_ptr<UpdaterFacility>>()> build_updater;
    std::function<Result<std::filesystem::path>()> executable_path;
    std::shared_ptr<LoopTimer> timer;
    // Starts `body` on a new detached thread; an Error when the system refuses the thread. Unset:
    // a real thread.
    std::function<Result<void>(std::function<void()> body)> start_thread;
  };

  // The real application: the updater from the embedded settings, the running executable's path in
  // the Mac as it is now (none outside the Mac: no update is offered), the real timer.
  static std::shared_ptr<UpdateApplication> make(std::shared_ptr<PageEvents> page, UpdaterSettings settings,
                                                 std::string running_version);
  static std::shared_ptr<UpdateApplication> make(Parts parts);

  // The lock of updates::State and the state under it. A poisoned lock (a holder failed inside) is
  // fatal for every party: the process ends with the reason on standard error.
  struct Locked {
    Poisonable<State>::Guard guard;
    State& state;
  };
  Locked update_state();

  const Parts& parts() const { return parts_; }

 private:
  explicit UpdateApplication(Parts parts);
  Parts parts_;
  Poisonable<State> state_;
};

// Sends "update-status" with the state's busy flag and message. Requires: the state's lock is held.
// A failure to send (no page open) is ignored.
void emit_update_status(UpdateApplication& app, const State& state);

// The reply of the command update_status.
UpdateStatus update_status(UpdateApplication& app);

// Starts a check on a new detached thread, unless one runs ("Обновление уже выполняется") or a
// downloaded update waits (then nothing happens). Never waits for the check. A thread the system
// refuses ends the check at once: busy cleared, the failure as message and as the refusal.
Result<void> start_update_check(const std::shared_ptr<UpdateApplication>& app);

// Stores the notifier (replacing an earlier one) and starts the daily loop on a detached thread;
// an Error when the system refuses that thread.
Result<void> start_update_loop(const std::shared_ptr<UpdateApplication>& app, UpdateNotifier notifier);

// The controller's install step, under one lock: busy gives Busy (BusyInstalling when installing
// too); else the pending update is taken out (none: NothingPending); else installing and busy are
// set, the message becomes "Устанавливаю Brivel {version}…", "update-status" is sent and the
// install thread started: Started. A refused install thread ends as a failed installation
// (busy and installing cleared, the update dropped): NothingPending.
enum class InstallStart { Busy, BusyInstalling, NothingPending, Started };
InstallStart start_pending_install(const std::shared_ptr<UpdateApplication>& app);

// Whether an installation runs (the controller then ignores every event but UpdateInstalled).
bool installing(UpdateApplication& app);

// Thread bodies, public for tests that run them on their own thread.
void run_update_loop(const std::shared_ptr<UpdateApplication>& app);
void run_update_check(const std::shared_ptr<UpdateApplication>& app);
Result<std::string> check_for_update(UpdateApplication& app);
void install_update(Release release, std::string archive, const std::shared_ptr<UpdateApplication>& app);

}  // namespace brivel::updates
