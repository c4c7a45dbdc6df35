#pragma once
// The changing forms of /sbin/route: add and delete of host routes, networks and the
// interface-scoped default route, as the kernel and route(8) of macOS answer them.
#include <string>
#include <vector>

#include "sim/programs.h"

namespace brivel::sim {

// route -n add|delete -host A G | -net default G -ifscope IF | -net X/N G [-reject]
Reply route_change(World& world, const std::vector<std::string>& args);

}  // namespace brivel::sim
