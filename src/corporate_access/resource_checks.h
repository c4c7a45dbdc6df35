#pragma once
// The corporate resource checks: each resource of the active profile is reached the way its real
// traffic would be (directly, or through the Cisco session or the corporate network found behind
// another VPN interface), with names resolved at the corporate DNS servers and sockets bound to the
// corporate interface. DNS and reachability failures are retried twice before they show.
// The ResourceMonitor belongs to its one caller; a pass checks every resource at once on scoped
// threads, each with its own 10 s deadline and the caller's cancel token.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "control/operation_context.h"
#include "corporate_access/corporate_check.h"
#include "platform/clock.h"
#include "settings/model/resource_status.h"

namespace brivel::corporate_access {

using settings::ResourceState;
using settings::ResourceStatus;

inline constexpr std::string_view kInputChanged = "Корпоративное подключение или профиль изменились";

struct ResourceMonitor {
  std::optional<CorporateCheckInput> input;  // of the last pass
  std::vector<ResourceStatus> statuses;      // one per target, same order: the state to show
  std::optional<std::chrono::steady_clock::time_point> next_check;  // absent: due now
};

// One pass when due: the canonical texts of resources that have just failed a third time in a row.
Result<std::vector<std::string>> run_resource_checks(ResourceMonitor& monitor,
                                                     const platform::Clock& clock = platform::real_clock());

// The checks of one pass: (index, state) of every target that could be checked.
std::vector<std::pair<std::size_t, ResourceState>> check_resources_scoped(const CorporateCheckInput& input,
                                                                          const control::OperationContext& context);

ResourceState check_one_resource(const ResourceTarget& target, const std::optional<network::CiscoSession>& connection);

// curl's HEAD request to the resource as an https URL, optionally pinned ("host:port:addresses")
// and bound to an interface.
ResourceState probe_https_resource(const ResourceAddress& address, std::optional<std::string_view> resolve,
                                   std::optional<std::string_view> interface);
// What a curl exit code (none: not run, killed, or the runner failed) means for a resource.
ResourceState resource_state_of_curl(std::optional<int> exit_code);

// TCP connect, and for ssh the server's banner, on the first address that answers.
ResourceState probe_socket_resource(const ResourceAddress& address, const std::vector<std::string>& addresses,
                                    std::optional<std::string_view> interface);
// A complete line in `received` that is an SSH identification ("SSH-2.0-" or "SSH-1.99-").
bool has_ssh_banner(std::string_view received);

std::vector<ResourceStatus> clone_resource_statuses(const std::vector<ResourceStatus>& statuses);

}  // namespace brivel::corporate_access
