#pragma once
// The per-service connection state machine behind scutil --nc start and stop. Transitions take
// world-set time; they are applied when any fake program runs (run_program), so a caller polling
// scutil --nc status sees Connecting, then Connected, as on a Mac.
#include <cstdint>
#include <string>

#include "sim/programs.h"

namespace brivel::sim {

// scutil --nc start ID / stop ID: no output; an unknown service prints "No service" (exit 1).
Reply nc_start(World& world, const std::string& id);
Reply nc_stop(World& world, const std::string& id);

// Ends every transition that is due at `now_ms`: a service that becomes Connected gets its tunnel
// (address, routes, dynamic-store IPv4 and DNS), one that becomes Disconnected loses them.
void advance_connections(World& world, std::int64_t now_ms);
std::int64_t now_ms();

}  // namespace brivel::sim
