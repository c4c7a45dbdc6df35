#pragma once
// The power switch of the whole service ("power.json" in the routing folder) and the privileged
// helper's routing modes: "power-on", "power-off", "routing-install" and "routing-remove", with
// the two undo procedures they share (disabling the service, tearing its changes down). The modes
// run as root inside the helper, one at a time under the routing operation lock.
#include <cstdint>
#include <string_view>

#include "core/error.h"
#include "settings/model/routing_records.h"

namespace brivel::domain_routing::service {

inline constexpr std::string_view kPowerFile = "power.json";

// A missing file is running; otherwise a regular file of at most 1 MiB holding one state name.
Result<settings::PowerState> read_power_state();
// Running removes the file; the others are written atomically, 0644, flushed.
Result<void> write_power_state(settings::PowerState state);

// The modes "power-on" (on) and "power-off".
Result<void> helper_set_power(std::uint32_t uid, bool on);
Result<void> helper_routing_install(std::uint32_t uid);
Result<void> helper_routing_remove(std::uint32_t uid);

// Stops the job, restores an interrupted update, removes the property list, undoes the service's
// changes and records it as disabled. The copies and the records stay.
Result<void> disable_routing_service(std::uint32_t uid);
// Restores the DNS scope, removes resolver files and the service's routes, and publishes a stopped
// status.
Result<void> tear_down_routing();

// The routing folder could not be made or is unsafe, with the folder named.
Error routing_folder_error(const Error& cause);

Error power_on_rollback_error(const Error& rollback, const Error& install);

// Registers the four modes with the helper.
void register_power_modes();

}  // namespace brivel::domain_routing::service
