#pragma once
// Whether the system knows a network interface by name (if_nametoindex on a Mac). On Linux the
// simulated Mac keeps its interface table in "$BRIVEL_SYSROOT/.sim/interfaces": one file per
// interface holding the process id of its owner. As a utun goes away with the process that opened
// it, an interface whose owner has died is gone. The host's own interfaces are never consulted.
// Stateless; any thread.
#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace brivel::platform {

// The interface's index, 0 when the system does not know it (as if_nametoindex answers).
unsigned network_interface_index(std::string_view name);

// The simulated Mac's side (Linux only): the stand-in engine registers its TUN interface as owned by
// `owner` and removes it when it ends. A name must be a plain interface name ("utun89").
Result<void> register_network_interface(std::string_view name, pid_t owner);
Result<void> remove_network_interface(std::string_view name);
// Interfaces of the simulated Mac whose owner has died (the sim removes their routes with them).
std::vector<std::string> abandoned_network_interfaces();

}  // namespace brivel::platform
