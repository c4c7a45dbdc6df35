#pragma once
// The controller: one pass per ControllerEvent on the main thread. A pass checks whether the event
// is accepted in the current state, lets its kind's handler change the state, and always ends with
// the same refresh of the menu-bar item, the page and the next wake-up. Main thread only; the
// controller owns its state and reaches everything else through its ports.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "controller/loop/wake.h"
#include "settings/model/routing_records.h"
#include "settings/model/routing_status.h"
#include "controller/controller_event.h"
#include "controller/controller_ports.h"
#include "controller/controller_state.h"

namespace brivel::controller {

struct Controller {
  ControllerState state;
  ControllerPorts ports;
  bool exit_requested = false;  // set by a handler; read at the end of the same pass
};

void handle_controller_event(Controller& controller, ControllerEvent event, desktop::runtime::Wake& wake);

// Pieces of the refresh, for the run loop's start and for tests.
std::string_view power_item_title(settings::PowerState state);
TrayState tray_state_of(const ConnectionView& view, const settings::Status& status);
std::string_view tray_state_title(TrayState tray_state);
// The text of the first monitor phase that began at least 0.4 s before `now`, in key order.
std::optional<std::string_view> pending_check_text(
    const std::map<std::pair<CheckPhase, std::uint64_t>, SteadyTime>& phases, SteadyTime now);

}  // namespace brivel::controller
