#pragma once
// ControllerState: the application state the controller alone owns on the main thread, with the
// records it shares with the monitors and workers (atomic flags, `worker_shared` behind a mutex,
// the monitoring gate). Built by the application's start, moved into the run loop, alive until
// the process ends. Start values are the ones the start sets (application_start.cpp).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "connectivity/connectivity_advice.h"
#include "connectivity/connectivity_probes.h"
#include "control/operation_context.h"
#include "network/network_state.h"
#include "platform/unique_fd.h"
#include "settings/model/application_location.h"
#include "settings/model/operation_report.h"
#include "settings/model/resource_status.h"
#include "settings/model/routing_records.h"
#include "settings/model/routing_status.h"
#include "settings/model/service.h"
#include "controller/check_report.h"
#include "controller/connection_view.h"
#include "controller/controller_event.h"
#include "controller/controller_states.h"
#include "controller/journal.h"
#include "controller/monitoring/monitoring_gate.h"

namespace brivel::controller {

inline constexpr std::string_view kWaitingForCheck = "Ожидание проверки";
inline constexpr std::string_view kAwaitingFirstCheck = "Ожидаю автоматической проверки сети…";
inline constexpr std::string_view kCheckingConnections = "Проверяю подключения…";
inline constexpr std::string_view kNotificationsUnchecked = "Разрешение на уведомления ещё не проверено";

// A shared boolean flag; the controller stores with release order or stronger.
using SharedFlag = std::shared_ptr<std::atomic<bool>>;
inline SharedFlag new_shared_flag() { return std::make_shared<std::atomic<bool>>(false); }

// What the monitors copy at the start of each pass. A poisoned lock cannot happen here: nothing
// throws while it is held.
struct WorkerShared {
  std::uint64_t generation = 0;
  SwitchState switch_state = SwitchState::Standard;
  std::optional<settings::Session> session;
};
struct SharedWorkerRecord {
  std::mutex mutex;
  WorkerShared value;
};

struct Baseline {
  SteadyTime at;
  connectivity::ConnectivityResult connectivity;
};

struct StatusSince {
  std::string key;
  SteadyTime since;
};

struct ControllerState {
  // Routing and power.
  settings::Status status;
  bool routing_enabled = false;
  bool routing_supported = false;
  settings::PowerState power_state = settings::PowerState::Stopped;
  std::optional<bool> power_target;
  bool operation_running = false;
  std::optional<std::string> power_warning;

  // Joint session.
  SwitchState switch_state = SwitchState::Standard;
  std::optional<std::string> switch_mode;
  bool cancel_requested = false;
  std::optional<settings::Session> session;
  std::shared_ptr<control::CancelToken> switch_cancel = std::make_shared<control::CancelToken>();
  connectivity::RepeatedFailureLatch failure_latch;

  // Monitoring.
  std::uint64_t generation = 0;
  std::shared_ptr<SharedWorkerRecord> worker_shared = std::make_shared<SharedWorkerRecord>();
  std::shared_ptr<monitoring::MonitoringGate> monitoring_gate;
  std::shared_ptr<control::CancelToken> check_cancel = std::make_shared<control::CancelToken>();
  SharedFlag connectivity_watch = new_shared_flag();
  SharedFlag operation_busy = new_shared_flag();
  bool check_running = false;
  CheckReport last_report = std::string(kAwaitingFirstCheck);
  std::optional<network::NetworkState> network_state;
  ConnectionView cisco_client;
  std::vector<settings::ResourceStatus> resources;
  std::optional<Baseline> baseline;
  connectivity::DebounceState debounce;
  SteadyTime last_repair_check;
  std::uint64_t last_notice_id = 0;
  std::optional<StatusSince> status_since;
  std::map<std::pair<CheckPhase, std::uint64_t>, SteadyTime> phases;
  bool first_check_pending = true;

  // Notifications.
  bool notifications_allowed = false;
  std::uint64_t permission_pending = 1;
  std::uint64_t test_pending = 0;
  bool test_requested = false;
  std::string notification_text = std::string(kNotificationsUnchecked);

  // Texts.
  std::string connection_text = std::string(kWaitingForCheck);
  std::string activity_text = std::string(kCheckingConnections);
  std::string report_text = std::string(kCheckingConnections);
  bool keep_report_texts = false;
  std::uint64_t services_loading = 0;

  Journal journal;

  // A report a handler leaves for the refresh to publish.
  std::optional<settings::OperationReport> pending_report;

  // Fixed values and handles.
  std::filesystem::path deferral_marker;
  std::optional<settings::ApplicationLocation> app_location;
  platform::UniqueFd app_lock;
  bool restarting = false;
};

// A switch on or off is under way.
inline bool switching(const ControllerState& state) { return switching(state.switch_state); }

// Copies generation, switch state and session into the shared record, under its lock.
void publish_worker_shared(ControllerState& state);

// How long a connectivity result stands for the current network.
inline constexpr std::chrono::seconds kBaselineLife{90};
// The service runs and no power change is under way: the monitors may check.
bool service_ready(const ControllerState& state);
// The facts the connectivity advice weighs, as the state holds them now.
connectivity::AdviceFacts advice_facts(const ControllerState& state, std::chrono::system_clock::time_point wall_now);

}  // namespace brivel::controller
