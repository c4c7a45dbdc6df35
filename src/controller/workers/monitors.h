#pragma once
// The application's three background monitors: the joint-session monitor, the status monitor and
// the corporate-resource monitor. Each is a thread body that waits on the monitoring gate, runs its
// passes at its own period and posts what it finds to the controller; it ends only when a post or a
// wake-up fails, that is when the controller is gone.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "controller/controller_loop.h"
#include "controller/controller_state.h"
#include "controller/monitoring/monitoring_gate.h"

namespace brivel::controller::workers {

// The periods of the passes. Tests shorten them; the application keeps the defaults.
struct MonitorTiming {
  std::chrono::steady_clock::duration joint_period = std::chrono::seconds(2);
  std::chrono::steady_clock::duration status_wait = std::chrono::seconds(8);
  std::chrono::steady_clock::duration abandoned_wait = std::chrono::seconds(1);
  std::chrono::steady_clock::duration probe_every = std::chrono::seconds(60);
  std::chrono::steady_clock::duration probe_every_watched = std::chrono::seconds(8);
  std::chrono::steady_clock::duration access_wait = std::chrono::seconds(10);
  // The bound of one check, and of each system program inside it.
  std::chrono::steady_clock::duration check_deadline = std::chrono::seconds(2);
  std::chrono::steady_clock::duration check_tool_limit = std::chrono::seconds(1);
};

struct MonitorInput {
  ControllerHandle handle;
  std::shared_ptr<monitoring::MonitoringGate> gate;
  std::shared_ptr<SharedWorkerRecord> worker_shared;
  SharedFlag operation_busy = new_shared_flag();
  SharedFlag connectivity_watch = new_shared_flag();
  MonitorTiming timing;
};

// What the joint session's client shows, or the failed check's whole chain.
std::variant<ClientCode, std::string> check_joint_session(const settings::Service& service);

void run_vpn_monitor(MonitorInput input);
void run_status_monitor(MonitorInput input);
void run_access_monitor(MonitorInput input);

}  // namespace brivel::controller::workers
