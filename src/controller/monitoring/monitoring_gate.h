#pragma once
// MonitoringGate: the one switch that lets the application's monitors run or holds them still.
// Each switch from off to on hands out a fresh stop flag; switching off sets it, which ends the
// monitors' waits at once and, installed as their operation context's cancel token, cancels the
// system program a monitor runs at that moment. One gate per process, shared by the controller
// (which switches it) and the monitor threads (which wait on it); every operation is thread-safe.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "control/operation_context.h"

namespace brivel::controller::monitoring {

using StopFlag = std::shared_ptr<control::CancelToken>;

class MonitoringGate {
 public:
  explicit MonitoringGate(bool on);
  MonitoringGate(const MonitoringGate&) = delete;
  MonitoringGate& operator=(const MonitoringGate&) = delete;

  // Wakes the waiters only when the state changes; switching on while on keeps the flag.
  void set_active(bool on);
  bool active() const;
  // The current stop flag; blocks while the gate is off.
  StopFlag wait_active() const;
  // Returns when `flag` is set or `duration` has passed since the call, whichever comes first.
  void wait_timeout(const StopFlag& flag, std::chrono::steady_clock::duration duration) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  StopFlag flag_;  // null while off
};

std::shared_ptr<MonitoringGate> new_monitoring_gate(bool on);
inline void set_monitoring_active(MonitoringGate& gate, bool on) { gate.set_active(on); }
inline StopFlag wait_monitoring_active(const MonitoringGate& gate) { return gate.wait_active(); }
inline void wait_monitoring_timeout(const MonitoringGate& gate, const StopFlag& flag,
                                    std::chrono::steady_clock::duration duration) {
  gate.wait_timeout(flag, duration);
}

}  // namespace brivel::controller::monitoring
