/*
 * Runs one pass of checks over the monitored resources and turns raw results into the states to
 * show. run_resource_checks prepares the input, resets the monitor when that input changed, and
 * hands the due work to check_resources_scoped, which gives each checkable target its own thread.
 * A thread resolves the name, picks the interface and ends in a curl or socket probe. Back on the
 * calling thread, the input is prepared again, and the results reach the monitor through
 * apply_result only if it is unchanged. The worker threads do not touch the monitor, so it needs
 * no lock.
 */
#include "corporate_access/resource_checks.h"

#include <sys/wait.h>

#include <algorithm>
#include <system_error>
#include <thread>

#include <fmt/core.h>

#include "connectivity/connectivity_probes.h"
#include "control/tool_runner.h"
#include "network/dns_lookup.h"
#include "network/route.h"
#include "platform/tools.h"

namespace brivel::corporate_access {
namespace {

using control::MonotonicClock;
using namespace std::chrono_literals;

constexpr auto kCheckTime = 10s;
constexpr auto kRetryPause = 10s;
constexpr auto kPassPause = 60s;
constexpr std::uint8_t kReportedAt = 2;  // old retries when the third failure in a row comes

// A wall clock set before 1970 gives 0 here; casting the negative count to unsigned would give a
// huge time instead.
std::uint64_t unix_seconds(const platform::Clock& clock) {
  const auto since = clock.wall_now().time_since_epoch();
  return since.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// A failed route lookup, unusable flags and a different interface all count as "no", so callers
// cannot tell them apart.
bool route_leaves_through(std::string_view destination, std::string_view interface) {
  Result<network::RouteInfo> route = network::route_get(destination);
  return route && network::route_flags_usable(route->flags) && route->interface == interface;
}

// The host's addresses at the connection's DNS servers, or from the system resolver's cache.
std::optional<std::vector<std::string>> resolve_host(std::string_view host,
                                                     const std::optional<network::CiscoSession>& connection) {
  // Servers are tried in order and the first successful lookup wins. If none succeeds the result
  // is empty, with no fallback to the system resolver.
  if (connection) {
    for (const std::string& server : connection->dns_servers) {
      if (!route_leaves_through(server, connection->interface)) continue;
      Result<std::vector<std::string>> addresses = network::resolve_with_dig(host, server, 53);
      if (addresses) return std::move(*addresses);
    }
    return std::nullopt;
  }
  Result<std::string> cached =
      control::run_tool_text(tools::kDscacheutil, {"-q", "host", "-a", "name", std::string(host)});
  if (!cached) return std::nullopt;
  return network::dscache_ipv4_addresses(*cached);
}

bool is_dns_or_reach_failure(ResourceState state) {
  return state == ResourceState::DnsError || state == ResourceState::Unreachable;
}

// Consecutive failures are counted in `retries`. From 0, the first and second failures show
// Retrying (retries 1, then 2), the third shows the real state and is reported (3), and the fourth
// shows it without reporting (4). Any other result, Certificate and Unknown included, shows at
// once and resets the count.
void apply_result(ResourceStatus& status, ResourceState result, std::uint64_t now_seconds,
                  std::vector<std::string>& reported) {
  status.checked_at = now_seconds;
  if (!is_dns_or_reach_failure(result)) {
    status.retries = 0;
    status.status = result;
    return;
  }
  const std::uint8_t old = status.retries;
  // Stops at 255: wrapping to 0 would show a long-failing resource as Retrying and report it a
  // second time.
  if (status.retries < 255) ++status.retries;
  if (old < kReportedAt) {
    status.status = ResourceState::Retrying;
    return;
  }
  status.status = result;
  if (old == kReportedAt) reported.push_back(status.address);
}

std::vector<ResourceStatus> fresh_statuses(const CorporateCheckInput& input) {
  std::vector<ResourceStatus> statuses;
  for (const ResourceTarget& target : input.targets) {
    // A direct target needs no connection; any other route without one starts as WaitingVpn,
    // matching the targets check_resources_scoped skips.
    const bool checkable = target.route == ResourceRoute::Direct || input.connection.has_value();
    statuses.push_back(ResourceStatus{target.address.canonical(), target.route,
                                      checkable ? ResourceState::Pending : ResourceState::WaitingVpn, std::nullopt, 0});
  }
  return statuses;
}

}  // namespace

// The mapping decides what is retried: DnsError and Unreachable go through the retry count in
// apply_result, while Certificate and Unknown show on the first pass.
ResourceState resource_state_of_curl(std::optional<int> exit_code) {
  if (!exit_code) return ResourceState::Unknown;
  switch (*exit_code) {
    case 0:
      return ResourceState::Available;
    case 6:
      return ResourceState::DnsError;
    case 7:
    case 28:
    case 35:
    case 52:
    case 55:
    case 56:
      return ResourceState::Unreachable;
    case 51:
    case 60:
      return ResourceState::Certificate;
    default:
      return ResourceState::Unknown;
  }
}

ResourceState probe_https_resource(const ResourceAddress& address, std::optional<std::string_view> resolve,
                                   std::optional<std::string_view> interface) {
  const std::string url = fmt::format("https://{}:{}", address.host, address.port);
  return resource_state_of_curl(connectivity::run_curl_head(url, "4", interface, resolve));
}

ResourceState check_one_resource(const ResourceTarget& target, const std::optional<network::CiscoSession>& connection) {
  const ResourceAddress& address = target.address;
  const bool https = address.scheme == profiles::ResourceScheme::Https;
  // Without a connection curl resolves the name itself, so this path skips resolve_host and
  // DnsError can come only from curl's exit code.
  if (https && !connection) return probe_https_resource(address, std::nullopt, std::nullopt);

  std::optional<std::vector<std::string>> addresses = resolve_host(address.host, connection);
  if (!addresses) return ResourceState::DnsError;
  // For a discovered network each address must itself route through the interface. Names that
  // resolve but leave no such address are Unreachable, not DnsError.
  if (connection && connection->verify_routes) {
    std::erase_if(*addresses, [&](const std::string& ip) { return !route_leaves_through(ip, connection->interface); });
    if (addresses->empty()) return ResourceState::Unreachable;
  }
  std::optional<std::string_view> interface;
  if (connection) interface = connection->interface;
  if (https) {
    std::string joined;
    for (const std::string& ip : *addresses) joined += (joined.empty() ? "" : ",") + ip;
    const std::string resolve = fmt::format("{}:{}:{}", address.host, address.port, joined);
    return probe_https_resource(address, resolve, interface);
  }
  return probe_socket_resource(address, *addresses, interface);
}

std::vector<std::pair<std::size_t, ResourceState>> check_resources_scoped(const CorporateCheckInput& input,
                                                                          const control::OperationContext& context) {
  // Sized before any thread starts, so each thread writes its own element without a lock and
  // nothing reallocates. `checked` packs its bits, so it is written by the calling thread alone.
  std::vector<std::pair<std::size_t, ResourceState>> results(input.targets.size());
  std::vector<bool> checked(input.targets.size(), false);
  {
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < input.targets.size(); ++i) {
      const ResourceTarget& target = input.targets[i];
      const bool direct = target.route == ResourceRoute::Direct;
      if (!direct && !input.connection) continue;
      checked[i] = true;
      try {
        // `i` and `direct` are copied because they change or end with the loop iteration. The
        // references stay valid because the threads are joined before this block is left.
        threads.emplace_back([&, i, direct] {
          control::OperationContextGuard guard = control::enter_operation_context(
              {context.cancel, MonotonicClock::now() + kCheckTime, context.tool_limit});
          // A direct target gets no connection even when one exists; passing it would bind the
          // probe to the corporate interface.
          const std::optional<network::CiscoSession> none;
          results[i] = {i, check_one_resource(input.targets[i], direct ? none : input.connection)};
        });
      } catch (const std::system_error&) {
        results[i] = {i, ResourceState::Unknown};  // no thread to check it on: no usable result
      }
    }
  }  // every thread joined here
  std::vector<std::pair<std::size_t, ResourceState>> done;
  // Skipped targets are left out, so a position in `done` can differ from the target's index; the
  // pair carries the real one.
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (checked[i]) done.push_back(results[i]);
  }
  return done;
}

Result<std::vector<std::string>> run_resource_checks(ResourceMonitor& monitor, const platform::Clock& clock) {
  Result<CorporateCheckInput> input = prepare_corporate_check(unix_seconds(clock));
  if (!input) return fail(input.error());
  // fresh_statuses must read the input before it is moved into the monitor. Clearing next_check
  // makes the changed input due now, even in the middle of a pause.
  if (!monitor.input || !corporate_access_input_equal(*monitor.input, *input)) {
    monitor.statuses = fresh_statuses(*input);
    monitor.input = std::move(*input);
    monitor.next_check.reset();
  }
  const auto waiting = [](const ResourceStatus& status) { return status.status == ResourceState::WaitingVpn; };
  // Also true for an empty list, so a profile without resources returns here and no next check is
  // scheduled.
  if (std::all_of(monitor.statuses.begin(), monitor.statuses.end(), waiting)) return std::vector<std::string>();
  if (monitor.next_check && clock.monotonic_now() < *monitor.next_check) return std::vector<std::string>();

  const std::vector<std::pair<std::size_t, ResourceState>> results =
      check_resources_scoped(*monitor.input, control::current_operation_context());
  // Failing here or at the comparison below leaves statuses and next_check as they were, so the
  // pass stays due. The monitor keeps the old input too, which lets the next pass notice the
  // change and reset.
  if (Result<void> checked = control::check_operation(); !checked) return fail(checked.error());
  Result<CorporateCheckInput> after = prepare_corporate_check(unix_seconds(clock));
  if (!after) return fail(after.error());
  if (!corporate_access_input_equal(*after, *monitor.input)) return fail(std::string(kInputChanged));

  std::vector<std::string> reported;
  const std::uint64_t now_seconds = unix_seconds(clock);
  for (const auto& [index, state] : results) apply_result(monitor.statuses[index], state, now_seconds, reported);
  const bool retrying = std::any_of(monitor.statuses.begin(), monitor.statuses.end(), [](const ResourceStatus& s) {
    return s.status == ResourceState::Retrying;
  });
  // Counted from the end of the pass. One Retrying resource shortens the pause for the whole list,
  // since a pass checks every checkable target.
  monitor.next_check = clock.monotonic_now() + (retrying ? kRetryPause : kPassPause);
  return reported;
}

std::vector<ResourceStatus> clone_resource_statuses(const std::vector<ResourceStatus>& statuses) { return statuses; }

}  // namespace brivel::corporate_access
