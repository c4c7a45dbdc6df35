#pragma once
// The program's root roles besides the application: the privileged helper's modes and the routing
// daemon. The parts that do their work plug in here at start-up, so the dispatcher knows them
// without depending on them. Main thread, before the command line runs.
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "core/error.h"

namespace brivel::app {

// The routing daemon's body for the given user; returns when the daemon stops.
using RoutingDaemonEntry = std::function<Result<void>(uid_t uid)>;

// Fills the routing daemon's body. Until it is filled the daemon role fails with a clear sentence.
void set_routing_daemon_entry(RoutingDaemonEntry entry);

// Registers every helper mode beyond the built-in "check" and the routing daemon's body.
void register_roles();

// "--domain-routing-daemon" and its uid word: root, the uid present and an ordinary account, then
// the daemon's body.
Result<void> run_routing_daemon_role(const std::vector<std::string>& args);

}  // namespace brivel::app
