#pragma once
// The one-shot workers the controller starts for an operation: the connection check, the power
// change and the routing automation. Each is a thread body that runs its operation once, posts one
// event and ends; a failed post is ignored, since nothing is left to do.
#include <cstdint>
#include <filesystem>
#include <memory>

#include "config/config.h"
#include "control/operation_context.h"
#include "controller/controller_loop.h"
#include "network/network_state.h"

namespace brivel::controller::workers {

inline constexpr std::string_view kNetworkChangedDuringCheck =
    "Сеть изменилась во время проверки. Повторите диагностику.";

// The network the probes after a check run on: the report's, when the check read every part of it.
// A part missing may only mean that its program outlived the check's limits on a busy Mac; probes
// on such a state would end on a "changed" network that never changed, so it is read again without
// those limits.
network::NetworkState probe_state_for(const CheckReport& report);

// No VPN service, no hosts or resources, the public resolver, 180 s to connect.
config::Config default_helper_profile();

void run_connection_check(ControllerHandle handle, std::shared_ptr<control::CancelToken> check_cancel,
                          std::uint64_t generation);
void run_power_change(ControllerHandle handle, bool on);
// `deferral_marker`: the file that keeps the application from asking for an installation by itself.
void run_routing_automation(ControllerHandle handle, bool on, std::filesystem::path deferral_marker);

}  // namespace brivel::controller::workers
