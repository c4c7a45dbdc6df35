/*
 * Three loops, each meant to run on its own thread, watch the VPN session, the network and the
 * corporate resources. A pass waits for the gate, copies the shared record once, does its checks
 * and posts events tagged with that copy's generation, so a result stays tied to the state it was
 * started for. The gate's stop flag goes into the operation context, which is how the programs run
 * underneath learn of a cancellation. Passes hold back while a switch is in progress, and a failed
 * post ends the loop, except the one reporting abandoned probes.
 */
#include "controller/workers/monitors.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "connectivity/connectivity_probes.h"
#include "control/operation_context.h"
#include "control/tool_runner.h"
#include "controller/workers/operation_workers.h"
#include "corporate_access/resource_checks.h"
#include "network/amnezia_tunnel.h"
#include "network/cisco_service.h"
#include "network/network_state.h"
#include "network/vpn_clients/network_diagnostics.h"

namespace brivel::controller::workers {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr char kScutil[] = "/usr/sbin/scutil";

// Copies under the lock and releases it on return, so the slow checks that follow don't block
// whoever updates the record.
WorkerShared copy_shared(SharedWorkerRecord& record) {
  std::lock_guard lock(record.mutex);
  return record.value;
}

// The pass's context: the gate's flag cancels, no deadline, no cap per program.
control::OperationContextGuard enter_pass(const monitoring::StopFlag& flag) {
  return control::enter_operation_context(control::OperationContext{flag, std::nullopt, std::nullopt});
}

// Inside the pass: its flag, a deadline and a cap per program run.
control::OperationContextGuard enter_bounded(const monitoring::StopFlag& flag, const MonitorTiming& timing) {
  // The deadline is fixed on entry: with the defaults, a check has 2 s in total however many
  // programs it runs, and 1 s for each.
  return control::enter_operation_context(
      control::OperationContext{flag, Clock::now() + timing.check_deadline, timing.check_tool_limit});
}

Result<std::string> scutil_text(const std::vector<std::string>& args) {
  Result<control::ToolOutput> output = control::run_tool(kScutil, args, 12s);
  if (!output) return std::unexpected(std::move(output.error()));
  return control::tool_output_text(kScutil, *output);
}

// The bound lasts until this function returns, so probes started afterwards run under the caller's
// pass context, without the deadline or the cap. A failure becomes the string alternative of the
// report.
CheckReport run_profile_check(const monitoring::StopFlag& flag, const MonitorTiming& timing) {
  control::OperationContextGuard bounded = enter_bounded(flag, timing);
  std::expected<network::NetworkDiagnostics, std::string> report = network::check_profile_network();
  if (report) return std::move(*report);
  return std::move(report.error());
}

// The pointer aims inside the report: it is null when the check failed, and must not be used once
// the report has been moved from.
const network::NetworkState* report_state(const CheckReport& report) {
  const auto* diagnostics = std::get_if<network::NetworkDiagnostics>(&report);
  return diagnostics ? &diagnostics->path : nullptr;
}

}  // namespace

// Asks in three steps, each needed only if the one before leaves the answer open: is the service
// listed, what is its status, is there a tunnel beside it. A step that fails returns its error
// chain instead of a code.
std::variant<ClientCode, std::string> check_joint_session(const settings::Service& service) {
  Result<std::string> list = scutil_text({"--nc", "list"});
  if (!list) return list.error().chain();
  std::vector<settings::Service> services = network::parse_nc_list(*list);
  auto found = std::find_if(services.begin(), services.end(),
                            [&](const settings::Service& listed) { return listed.id == service.id; });
  // A service missing from the list counts as disconnected, not as an error.
  if (found == services.end()) return ClientCode::Disconnected;
  Result<std::string> status_text = scutil_text({"--nc", "status", found->id});
  if (!status_text) return status_text.error().chain();
  Result<network::CiscoStatus> status = network::parse_nc_status(*status_text);
  if (!status) return status.error().chain();
  switch (*status) {
    case network::CiscoStatus::Connecting:
    case network::CiscoStatus::Reasserting:
      return ClientCode::Connecting;
    case network::CiscoStatus::Disconnected:
    case network::CiscoStatus::Disconnecting:
      return ClientCode::Disconnected;
    case network::CiscoStatus::Connected:
      break;
  }
  // Only a connected service gets here, so the tunnel lookup is spared in the other states.
  Result<network::AmneziaDetection> tunnel = network::detect_amnezia_tunnel();
  if (!tunnel) return tunnel.error().chain();
  return tunnel->tunnel.interface ? ClientCode::ConnectedWithTunnel : ClientCode::ConnectedWithoutTunnel;
}

void run_vpn_monitor(MonitorInput input) {
  for (;;) {
    monitoring::StopFlag flag = monitoring::wait_monitoring_active(*input.gate);
    control::OperationContextGuard pass = enter_pass(flag);
    const Clock::time_point start = Clock::now();
    WorkerShared shared = copy_shared(*input.worker_shared);
    if (joint_session_up(shared.switch_state) && shared.session) {
      if (!input.handle.post(event::StatusPhase{shared.generation, CheckPhase::JointSession})) return;
      std::variant<ClientCode, std::string> result;
      {
        control::OperationContextGuard bounded = enter_bounded(flag, input.timing);
        result = check_joint_session(shared.session->service);
      }
      if (!input.handle.post(event::ClientStatus{std::move(result), shared.generation})) return;
    }
    // The time spent checking counts towards the period: with 2 s, a 0.5 s pass waits 1.5 s more,
    // and a 3 s pass waits zero.
    const Clock::duration spent = std::max(Clock::duration::zero(), Clock::now() - start);
    const Clock::duration remaining = std::max(Clock::duration::zero(), input.timing.joint_period - spent);
    monitoring::wait_monitoring_timeout(*input.gate, flag, remaining);
  }
}

// The three last_ values describe the latest probe that ended on a stable network; they decide
// whether a pass probes again or just checks.
void run_status_monitor(MonitorInput input) {
  std::optional<network::NetworkState> last_state;
  std::optional<Clock::time_point> last_probe;
  std::uint64_t last_generation = 0;
  for (;;) {
    monitoring::StopFlag flag = monitoring::wait_monitoring_active(*input.gate);
    control::OperationContextGuard pass = enter_pass(flag);
    const WorkerShared shared = copy_shared(*input.worker_shared);
    const std::uint64_t generation = shared.generation;
    Clock::duration next_wait = input.timing.status_wait;
    if (!switching(shared.switch_state)) {
      if (!input.handle.post(event::StatusPhase{generation, CheckPhase::Status})) return;
      CheckReport report = run_profile_check(flag, input.timing);
      // The report is copied here because the probe decision and the later probe result still need
      // it.
      if (!input.handle.post(event::CheckResult{report, std::nullopt, generation})) return;
      if (input.operation_busy->load()) {
        // Forgetting the probe time makes the first pass after the operation probe at once,
        // whatever the network looks like.
        last_probe.reset();
      } else {
        const network::NetworkState* state = report_state(report);
        // A failed check has no state, and counts as a change only if the last probe had one.
        // Repeated failures therefore fall back to the period instead of probing on every pass.
        const bool changed = state ? (!last_state || !network::network_state_equal(*state, *last_state))
                                   : last_state.has_value();
        bool probe = changed || !last_probe || last_generation != generation;
        if (!probe) {
          const Clock::time_point now = Clock::now();
          // With the defaults, a probe made 20 s ago is repeated if connectivity is being watched
          // (8 s), but otherwise not before 60 s.
          const Clock::duration threshold =
              input.connectivity_watch->load() ? input.timing.probe_every_watched : input.timing.probe_every;
          probe = now >= *last_probe && now - *last_probe >= threshold;
        }
        if (probe) {
          if (!input.handle.post(event::StatusPhase{generation, CheckPhase::Connectivity})) return;
          network::NetworkState probe_state = probe_state_for(report);
          connectivity::ConnectivityResult outcome = connectivity::run_connectivity_probes(probe_state);
          const Clock::time_point probed_at = Clock::now();
          if (!outcome.network_stable) {
            (void)input.handle.post(event::PhaseAbandoned{generation, CheckPhase::Connectivity});
            // Without a probe time the next pass probes even if the network has returned to the
            // one in last_state, and it comes after the short wait.
            last_probe.reset();
            next_wait = input.timing.abandoned_wait;
          } else {
            // Clone before the report is moved into the event below, since state points into it.
            last_state = state ? std::optional(network::clone_network_state(*state)) : std::nullopt;
            last_probe = Clock::now();
            last_generation = generation;
            if (!input.handle.post(event::ProbeResult{network::format_route_lines(probe_state), std::move(report),
                                                      probed_at, outcome, generation})) {
              return;
            }
          }
        }
      }
    }
    monitoring::wait_monitoring_timeout(*input.gate, flag, next_wait);
  }
}

void run_access_monitor(MonitorInput input) {
  corporate_access::ResourceMonitor checks;
  monitoring::StopFlag previous;
  for (;;) {
    monitoring::StopFlag flag = monitoring::wait_monitoring_active(*input.gate);
    const WorkerShared shared = copy_shared(*input.worker_shared);
    // A new activation of the gate starts from the current profile.
    if (flag != previous) checks = {};
    previous = flag;
    if (!input.operation_busy->load() && !switching(shared.switch_state)) {
      control::OperationContextGuard pass = enter_pass(flag);
      Result<std::vector<std::string>> failed = corporate_access::run_resource_checks(checks);
      std::vector<std::string> unreachable;
      if (failed) {
        unreachable = std::move(*failed);
      } else {
        // A failed run drops the accumulated state, so the event below carries no statuses and no
        // unreachable names.
        checks = {};
      }
      // Results of a cancelled pass are dropped without ending the thread; the loop goes back to
      // the gate.
      if (!flag->is_cancelled() &&
          !input.handle.post(event::AccessResult{checks.statuses, std::move(unreachable), shared.generation})) {
        return;
      }
    }
    monitoring::wait_monitoring_timeout(*input.gate, flag, input.timing.access_wait);
  }
}

}  // namespace brivel::controller::workers
