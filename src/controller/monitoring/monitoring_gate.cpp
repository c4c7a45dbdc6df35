/*
 * Represents the on state by a live stop flag and the off state by a null one, all guarded by one
 * mutex. Monitors take the current flag from wait_active and pass it to wait_timeout, so each wait
 * is tied to the period in which it began.
 */
#include "controller/monitoring/monitoring_gate.h"

namespace brivel::controller::monitoring {

MonitoringGate::MonitoringGate(bool on) {
  if (on) flag_ = std::make_shared<control::CancelToken>();
}

void MonitoringGate::set_active(bool on) {
  std::lock_guard lock(mutex_);
  if (on == static_cast<bool>(flag_)) return;
  if (on) {
    flag_ = std::make_shared<control::CancelToken>();
  } else {
    // Cancelled before the gate drops its pointer, because monitors still hold this same token and
    // watch it.
    flag_->cancel();
    flag_.reset();
  }
  changed_.notify_all();
}

bool MonitoringGate::active() const {
  std::lock_guard lock(mutex_);
  return static_cast<bool>(flag_);
}

StopFlag MonitoringGate::wait_active() const {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return static_cast<bool>(flag_); });
  return flag_;
}

void MonitoringGate::wait_timeout(const StopFlag& flag, std::chrono::steady_clock::duration duration) const {
  using Clock = std::chrono::steady_clock;
  std::unique_lock lock(mutex_);
  const Clock::time_point start = Clock::now();
  // Every wake-up checks again, so neither a spurious one nor a gate switched on ends the wait early.
  while (!flag->is_cancelled()) {
    // Only the remainder is waited for: woken 4 s into a 10 s wait, it sleeps 6 s more.
    const Clock::duration elapsed = std::max(Clock::now() - start, Clock::duration::zero());
    if (elapsed >= duration) return;
    changed_.wait_for(lock, duration - elapsed);
  }
}

std::shared_ptr<MonitoringGate> new_monitoring_gate(bool on) { return std::make_shared<MonitoringGate>(on); }

}  // namespace brivel::controller::monitoring
