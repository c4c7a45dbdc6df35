/*
 * Runs a connection check, a power change or a routing change on the calling thread and posts the
 * outcome to the controller handle. The check reads diagnostics under time limits, then probes the
 * network without them, and sends both parts in one event. The two changes go through run_helper,
 * which calls the privileged helper with the default profile and reduces its outcome to a failed
 * flag and a text. A routing change is followed by probes as well, so its event also tells how the
 * network answers afterwards.
 */
#include "controller/workers/operation_workers.h"

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "connectivity/connectivity_probes.h"
#include "network/network_state.h"
#include "network/vpn_clients/network_diagnostics.h"
#include "operation/privileged_helper.h"
#include "platform/files.h"
#include "platform/sysroot_files.h"

namespace brivel::controller::workers {
namespace {

using namespace std::chrono_literals;

// Nothing else holds the flag, so a started change runs to its end.
operation::HelperResult run_helper(std::string_view mode) {
  Result<std::string> ran =
      operation::run_privileged_helper(mode, default_helper_profile(), std::make_shared<control::CancelToken>());
  // chain() joins the context sentences, so the posted text keeps the cause and not just the
  // outermost step.
  if (!ran) return {true, ran.error().chain()};
  return {false, std::move(*ran)};
}

}  // namespace

network::NetworkState probe_state_for(const CheckReport& report) {
  // After a failed check the report holds a text instead of diagnostics, so there is no state to
  // reuse.
  const auto* diagnostics = std::get_if<network::NetworkDiagnostics>(&report);
  if (diagnostics == nullptr) return network::read_network_state();
  const network::NetworkState& state = diagnostics->path;
  if (!state.primary_service || !state.default_route || !state.public_route || !state.dns_servers) {
    return network::read_network_state();
  }
  return network::clone_network_state(state);
}

config::Config default_helper_profile() {
  config::Config profile;
  profile.dns_resolver = std::string(config::kPublicResolverAddress);
  profile.connection_timeout_seconds = config::kDefaultConnectionTimeout;
  return profile;
}

void run_connection_check(ControllerHandle handle, std::shared_ptr<control::CancelToken> check_cancel,
                          std::uint64_t generation) {
  CheckReport report = std::string();
  {
    // The guard ends with this block, so the limits set here bound the diagnostics and not the
    // probes below.
    control::OperationContextGuard bounded = control::enter_operation_context(
        control::OperationContext{check_cancel, control::MonotonicClock::now() + 5s, 1s});
    std::expected<network::NetworkDiagnostics, std::string> checked = network::check_profile_network();
    if (checked) {
      report = std::move(*checked);
    } else {
      report = std::move(checked.error());
    }
  }
  control::OperationContextGuard rest =
      control::enter_operation_context(control::OperationContext{check_cancel, std::nullopt, std::nullopt});
  network::NetworkState state = probe_state_for(report);
  connectivity::ConnectivityResult outcome = connectivity::run_connectivity_probes(state);
  // The notice replaces whatever the check reported, even its error text, while the probe outcome
  // is still posted.
  if (!outcome.network_stable) report = std::string(kNetworkChangedDuringCheck);
  (void)handle.post(event::CheckResult{std::move(report), event::Probe{outcome, network::format_route_lines(state)},
                                       generation});
}

void run_power_change(ControllerHandle handle, bool on) {
  operation::HelperResult result = run_helper(on ? "power-on" : "power-off");
  (void)handle.post(event::PowerFinished{result.failed, std::move(result.text)});
}

void run_routing_automation(ControllerHandle handle, bool on, std::filesystem::path deferral_marker) {
  operation::HelperResult result = run_helper(on ? "routing-install" : "routing-remove");
  // The marker follows the outcome: a success removes it, a failed installation writes it, and a
  // failed removal leaves it as it was.
  if (!result.failed) {
    (void)platform::remove_file(deferral_marker);
  } else if (on) {
    (void)platform::write_file_atomically(deferral_marker, "true", 0600, true);
  }
  // The state is read after the helper has ended, so the probes run on what the change left
  // behind, also when it failed.
  connectivity::ConnectivityResult outcome = connectivity::run_connectivity_probes(network::read_network_state());
  (void)handle.post(event::RoutingFinished{result.failed, std::move(result.text), outcome});
}

}  // namespace brivel::controller::workers
