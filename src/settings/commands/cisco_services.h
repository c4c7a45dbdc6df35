#pragma once
// The body of the page's `list_services`: the Cisco AnyConnect / Secure Client connections the
// system's VPN tool lists, for the profile editor's choice. The tool runs as a blocking job off the
// main thread; the controller hears "services-started" and "services-finished" around it, so it can
// show that a listing runs. Several listings may run at once; each sends its own pair.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "settings/model/command_error.h"
#include "settings/model/service.h"

namespace brivel::desktop {

inline constexpr std::string_view kServicesStarted = "services-started";
inline constexpr std::string_view kServicesFinished = "services-finished";

using ServicesResult = std::expected<std::vector<settings::Service>, settings::CommandError>;
// Runs the job on the runtime's pool for blocking work and waits for it; an error when the job did
// not run to its end (its text is the pool's description of that).
using BlockingRunner = std::function<Result<ServicesResult>(std::function<ServicesResult()>)>;

// "/usr/sbin/scutil --nc list" under a 12 s limit and no operation context; the Cisco lines, in
// the tool's order.
ServicesResult run_list_services_job();

// The reply JSON, an array of {"id", "name"}; `sink` is the desktop state's action sink, copied
// under its lock by the caller, or empty before the controller installed one.
std::expected<std::string, settings::CommandError> handle_list_services(
    const std::function<void(std::string_view)>& sink, const BlockingRunner& run_blocking);

}  // namespace brivel::desktop
