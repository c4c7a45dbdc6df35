#pragma once
// The settings page's Snapshot built from the controller state at the end of a pass: the reduced
// form while the service is not ready, the full form with the connection map rows while it is.
// Pure function of its inputs; called on the main thread by the desktop port.
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "network/vpn_clients/vpn_catalogue.h"
#include "settings/model/direct_rules.h"
#include "settings/model/page_snapshot.h"
#include "controller/controller_ports.h"
#include "controller/controller_state.h"

namespace brivel::controller {

// What the Snapshot needs besides the state.
struct SnapshotInputs {
  SteadyTime now;
  std::chrono::system_clock::time_point wall_now;
  settings::DirectRules saved_rules;  // empty when the Store has none or its lock is poisoned
  bool routing_needs_repair = false;  // asked only when the rules are enabled and the status current
  std::function<std::optional<std::string>(const network::VpnClient&)> icon_of;  // data URL
  std::optional<std::string> amnezia_icon;
};

settings::Snapshot build_snapshot(const ControllerState& state, const PowerTexts& power, bool full,
                                  const SnapshotInputs& inputs);

}  // namespace brivel::controller
