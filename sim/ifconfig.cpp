// /sbin/ifconfig IF of the simulated Mac: one point-to-point interface of World::interfaces.
#include <algorithm>

#include <fmt/core.h>

#include "sim/service_formats.h"
#include "sim/service_programs.h"

namespace brivel::sim {

Reply ifconfig(World& world, const std::vector<std::string>& args) {
  // The count is tested first, as args[0] exists only when it is 1. Options such as -a get the
  // usage text too.
  if (args.size() != 1 || args[0].empty() || args[0].starts_with("-")) {
    return Reply{"", "usage: ifconfig interface (only this form is simulated)\n", 64, std::nullopt};
  }
  // The name must match in full; if two entries share it, the first one is shown.
  auto found = std::find_if(world.interfaces.begin(), world.interfaces.end(),
                            [&](const NetworkInterface& i) { return i.name == args[0]; });
  if (found == world.interfaces.end()) {
    return Reply{"", fmt::format("ifconfig: interface {} does not exist\n", args[0]), 1, std::nullopt};
  }
  return Reply{formats::ifconfig_utun(*found), "", 0, std::nullopt};
}

}  // namespace brivel::sim
