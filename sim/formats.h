#pragma once
// What the macOS programs print, byte for byte, from the simulated world: each program's format in
// this one place. Pure functions.
#include <string>
#include <string_view>
#include <vector>

#include "sim/world.h"

namespace brivel::sim::formats {

// netstat's Destination column: "default", a host's full address, or the shortest network form
// ("10", "192.168.1", "0/1", "128.0/1", "224.0.0/4", "192.168.1.1/32").
std::string netstat_destination(const Route& route);
// netstat -rn -f inet
std::string netstat_inet(const std::vector<Route>& routes);

// route's names of netstat's flag letters, in the kernel's bit order, with DONE as a reply has it.
std::vector<std::string> route_flag_names(std::string_view letters);
// route -n get `asked`, answered by `route`.
std::string route_get(std::string_view asked, const Route& route);
inline constexpr std::string_view kRouteNotInTable = "route: writing to routing socket: not in table\n";

// scutil --nc list / status / show
std::string nc_list(const std::vector<VpnService>& services);
std::string nc_status(const VpnService& service);
std::string nc_show(const VpnService& service);
inline constexpr std::string_view kNoService = "No service\n";

// ps -axo comm
std::string ps_comm(const std::vector<std::string>& processes);

// dscacheutil -q host -a name N
std::string dscacheutil_host(const HostAnswer& answer);

// sudo with an empty standard input when the user needs a password.
inline constexpr std::string_view kSudoPasswordRequired = "sudo: a password is required\n";

// osascript's failure of the `do shell script` statement in `script`: its character range, the
// error text and number ("42:160: execution error: User canceled. (-128)").
std::string osascript_error(std::string_view script, std::string_view text, int number);
// osascript's output for a `do shell script` result: one trailing line feed of the shell's
// output dropped by do shell script, one added by osascript.
std::string osascript_result(std::string_view shell_output);

}  // namespace brivel::sim::formats
