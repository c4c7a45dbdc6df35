#pragma once
// ControllerEvent: everything that reaches the controller, one kind per alternative, in the order
// of their numbers. Monitors, workers, the page's commands, the notification delegate, the update
// threads and the timer post these into the controller channel; the controller posts some to
// itself. Plain values, moved between threads.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "connectivity/connectivity_probes.h"
#include "operation/operation_reports.h"
#include "settings/model/operation_report.h"
#include "settings/model/resource_status.h"
#include "controller/check_report.h"
#include "controller/controller_states.h"

namespace brivel::controller {

using SteadyTime = std::chrono::steady_clock::time_point;

namespace event {

struct UpdateReady {};
struct UpdateInstalled {};
struct Action {
  std::string id;
};
struct Switch {
  bool reset = false;
};
struct SwitchProgress {
  settings::OperationReport report;
  std::uint64_t generation = 0;
};
// What the joint-session monitor found, or the whole chain of a failed check.
struct ClientStatus {
  std::variant<ClientCode, std::string> result;
  std::uint64_t generation = 0;
};
struct CheckConnections {};
struct AccessResult {
  std::vector<settings::ResourceStatus> resources;  // profile order
  std::vector<std::string> unreachable;             // failed three checks in a row in this pass
  std::uint64_t generation = 0;
};
struct Probe {
  connectivity::ConnectivityResult connectivity;
  std::string route_lines;
};
struct CheckResult {
  CheckReport report;
  std::optional<Probe> probe;  // only the connection check's result has one
  std::uint64_t generation = 0;
};
struct ProbeResult {
  std::string route_lines;
  CheckReport report;
  SteadyTime probed_at;
  connectivity::ConnectivityResult connectivity;
  std::uint64_t generation = 0;
};
struct SwitchFinished {
  operation::HelperResult result;
  std::uint64_t generation = 0;
  std::optional<connectivity::ConnectivityResult> connectivity;  // absent when no probe was made
};

// The four answers of the notification system.
struct PermissionAnswer {
  std::variant<bool, std::string> granted;  // the flag, or the error's text
};
struct DeliveryAnswer {
  std::optional<std::string> error;
  std::string notification_id;
};
struct CorporateAccessOpened {};
struct NotificationOpened {
  std::string title;
  std::string body;
};
struct Notification {
  std::variant<PermissionAnswer, DeliveryAnswer, CorporateAccessOpened, NotificationOpened> kind;
};

struct OpenSettings {};
struct Power {
  bool on = false;
};
struct PowerFinished {
  bool failed = false;
  std::string text;
};
struct RoutingAutomation {
  bool on = false;
};
struct RoutingFinished {
  bool failed = false;
  std::string text;
  connectivity::ConnectivityResult connectivity;
};
struct StatusPhase {
  std::uint64_t generation = 0;
  CheckPhase phase = CheckPhase::JointSession;
};
struct PhaseAbandoned {
  std::uint64_t generation = 0;
  CheckPhase phase = CheckPhase::JointSession;
};
struct Tick {};

}  // namespace event

using ControllerEvent =
    std::variant<event::UpdateReady, event::UpdateInstalled, event::Action, event::Switch, event::SwitchProgress,
                 event::ClientStatus, event::CheckConnections, event::AccessResult, event::CheckResult,
                 event::ProbeResult, event::SwitchFinished, event::Notification, event::OpenSettings, event::Power,
                 event::PowerFinished, event::RoutingAutomation, event::RoutingFinished, event::StatusPhase,
                 event::PhaseAbandoned, event::Tick>;

}  // namespace brivel::controller
