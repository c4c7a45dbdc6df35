/*
 * Turns routes, VPN services, process names and host answers into finished text. Every function
 * works only on its arguments and returns a new string or list, so calls may come in any order.
 * Routes pass through parse_prefix first, and the flag letter H then decides whether one is shown
 * as a host or a network. The scutil functions share one service line and one table of state
 * words, so a change to either shows in several outputs.
 */
#include "sim/formats.h"

#include <algorithm>

#include <fmt/core.h>

#include "sim/routes.h"

namespace brivel::sim::formats {
namespace {

// The classful mask netstat assumes for an address when it shortens a network's name.
std::uint32_t classful_mask(std::uint32_t address) {
  if ((address & 0x80000000u) == 0) return 0xff000000u;           // class A
  // The top bit is known to be set here, so testing two bits leaves the first octets 128 to 191; 0
  // to 127 returned above.
  if ((address & 0xc0000000u) == 0x80000000u) return 0xffff0000u;  // class B
  return 0xffffff00u;                                               // class C and above
}

// netstat's netname(): drop the zero host octets of the address's class, then add "/len" unless
// the mask is that class's own.
std::string network_name(const Prefix& prefix) {
  const std::uint32_t i = prefix.address;
  const std::uint32_t classful = classful_mask(i);
  std::string name;
  if (classful == 0xff000000u && (i & 0x00ffffffu) == 0) {
    name = fmt::format("{}", i >> 24);
  } else if (classful != 0xffffff00u && (i & 0x0000ffffu) == 0) {
    name = fmt::format("{}.{}", i >> 24, (i >> 16) & 0xff);
  } else if ((i & 0xffu) == 0) {
    name = fmt::format("{}.{}.{}", i >> 24, (i >> 16) & 0xff, (i >> 8) & 0xff);
  } else {
    name = dotted(i);
  }
  if (prefix.mask() != 0 && prefix.mask() != classful) name += fmt::format("/{}", prefix.length);
  return name;
}

std::string in_quotes(std::string_view text) { return fmt::format("\"{}\"", text); }

// The widths are minimums: "(Connected)" is 11 characters and gets 6 blanks, which are the only
// gap before the id. The name is quoted before it is padded, so its blanks fall after the closing
// quote, and a longer name pushes the tag right instead of being cut.
std::string nc_line(const VpnService& service) {
  return fmt::format("{} {:<17}{} VPN ({}) {:<32} [VPN:{}]\n", service.enabled ? '*' : ' ', "(" + service.status + ")",
                     service.id, service.subtype, in_quotes(service.name), service.subtype);
}

// One service state as nc_status prints it: the word on the first line and two numbers from
// separate numberings, which must not be swapped.
struct StatusWords {
  std::string_view first_line;
  int status;     // SCNetworkConnectionStatus
  int ne_status;  // NEVPNStatus
};

StatusWords status_words(std::string_view status) {
  if (status == "Connected") return {"Connected", 2, 3};
  if (status == "Connecting") return {"Connecting", 1, 2};
  // SCNetworkConnection has no reasserting state: it says connecting, the extension says 4.
  if (status == "Reasserting") return {"Connecting", 1, 4};
  if (status == "Disconnecting") return {"Disconnecting", 3, 5};
  // Any other word, an empty one included, counts as disconnected; the comparison is exact, upper
  // and lower case included.
  return {"Disconnected", 0, 1};
}

}  // namespace

std::string netstat_destination(const Route& route) {
  std::optional<Prefix> prefix = parse_prefix(route.destination);
  // Text that does not parse as a prefix is shown as it stands.
  if (!prefix) return route.destination;
  // Tested before the H flag, so a prefix of length 0 is "default" whatever its flags.
  if (prefix->length == 0) return "default";
  if (route.flags.find('H') != std::string::npos) return dotted(prefix->address);
  return network_name(*prefix);
}

std::string netstat_inet(const std::vector<Route>& routes) {
  std::string out = "Routing tables\n\nInternet:\n";
  out += fmt::format("{:<18} {:<18} {:<16} {:>8} {:>6}\n", "Destination", "Gateway", "Flags", "Netif", "Expire");
  for (const Route& route : routes) {
    // Uses the header's widths, so change both together. An empty expire still fills six blanks,
    // which leaves trailing blanks on the line. Rows keep the order of the vector.
    out += fmt::format("{:<18} {:<18} {:<16} {:>8} {:>6}\n", netstat_destination(route), route.gateway, route.flags,
                       route.interface, route.expire);
  }
  return out;
}

std::vector<std::string> route_flag_names(std::string_view letters) {
  // The kernel's flag bits in order; DONE (no letter) is set on every reply.
  static constexpr std::pair<char, std::string_view> kBits[] = {
      {'U', "UP"},        {'G', "GATEWAY"},  {'H', "HOST"},      {'R', "REJECT"},    {'D', "DYNAMIC"},
      {'M', "MODIFIED"},  {'\0', "DONE"},    {'C', "CLONING"},   {'X', "XRESOLVE"},  {'L', "LLINFO"},
      {'S', "STATIC"},    {'B', "BLACKHOLE"}, {'2', "PROTO2"},   {'1', "PROTO1"},    {'c', "PRCLONING"},
      {'W', "WASCLONED"}, {'3', "PROTO3"},   {'b', "BROADCAST"}, {'m', "MULTICAST"}, {'I', "IFSCOPE"},
      {'i', "IFREF"},     {'Y', "PROXY"},    {'r', "ROUTER"},    {'g', "GLOBAL"},
  };
  std::vector<std::string> names;
  // Walks the table and not the letters, so "cSGU" and "UGSc" give the same list, a repeated
  // letter gives one name and an unknown letter gives none. Case matters: C is CLONING, c is
  // PRCLONING.
  for (const auto& [letter, name] : kBits) {
    if (letter == '\0' || letters.find(letter) != std::string_view::npos) names.emplace_back(name);
  }
  return names;
}

std::string route_get(std::string_view asked, const Route& route) {
  std::optional<Prefix> prefix = parse_prefix(route.destination);
  // A destination that does not parse falls back to a default-made Prefix, so the lines below need
  // no further test.
  const Prefix p = prefix.value_or(Prefix{});
  const bool host = route.flags.find('H') != std::string::npos;
  // route prints any 0.0.0.0 address, and a zero mask, as "default".
  auto name = [](std::uint32_t address) { return address == 0 ? std::string("default") : dotted(address); };
  std::string out = fmt::format("   route to: {}\n", asked == "default" ? std::string("default") : std::string(asked));
  out += fmt::format("destination: {}\n", name(p.address));
  // A host route gets no mask line, and without G the gateway is left out even when the route
  // holds one.
  if (!host) out += fmt::format("       mask: {}\n", name(p.mask()));
  if (route.flags.find('G') != std::string::npos) out += fmt::format("    gateway: {}\n", route.gateway);
  out += fmt::format("  interface: {}\n", route.interface);
  std::string flags;
  for (const std::string& flag : route_flag_names(route.flags)) flags += (flags.empty() ? "" : ",") + flag;
  out += fmt::format("      flags: <{}>\n", flags);
  out += " recvpipe  sendpipe  ssthresh  rtt,msec    rttvar  hopcount      mtu     expire\n";
  // Each metric is printed as "%8u%c " (the blank is the lock mark).
  for (int value : {0, 0, 0, 0, 0, 0, route.interface.starts_with("utun") ? 1400 : 1500, 0}) out += fmt::format("{:>8}  ", value);
  out += "\n";
  return out;
}

std::string nc_list(const std::vector<VpnService>& services) {
  // The heading is printed even when there are no services.
  std::string out = "Available network connection services in the current set (*=enabled):\n";
  for (const VpnService& service : services) out += nc_line(service);
  return out;
}

std::string nc_status(const VpnService& service) {
  const StatusWords words = status_words(service.status);
  // Braces are doubled only in the strings given to fmt::format; the literals appended directly
  // hold single ones.
  std::string out = fmt::format("{}\nExtended Status <dictionary> {{\n", words.first_line);
  // Tests the state itself and not the word printed first: a reasserting service prints
  // "Connecting", NEStatus 4 and Status 1, with neither the IPv4 nor the VPN block.
  const bool connected = service.status == "Connected";
  if (connected) {
    out += "  IPv4 : <dictionary> {\n    Addresses : <array> {\n";
    for (std::size_t i = 0; i < service.addresses.size(); ++i) out += fmt::format("      {} : {}\n", i, service.addresses[i]);
    out += fmt::format("    }}\n    InterfaceName : {}\n    RemoteAddress : {}\n", service.interface,
                       service.remote_address);
    // As macOS: the IPv4 entity names the gateway's address once the tunnel is up.
    if (!service.server_address.empty()) out += fmt::format("    ServerAddress : {}\n", service.server_address);
    out += "  }\n";
  }
  // The keys run IPv4, NEStatus, Status, VPN, so the parts for a connected service are added in
  // two places around these lines.
  out += fmt::format("  NEStatus : {}\n  Status : {}\n", words.ne_status, words.status);
  if (connected) {
    out += fmt::format("  VPN : <dictionary> {{\n    ConnectTime : {}\n    RemoteAddress : {}\n  }}\n", service.connect_time,
                       service.remote_address);
  }
  return out + "}\n";
}

std::string nc_show(const VpnService& service) {
  // The same line as in the list, without the list's heading. Unlike nc_status, the remote address
  // below is printed in every state.
  std::string out = nc_line(service);
  out += "<dictionary> {\n";
  out += fmt::format("  UserDefinedName : {}\n", service.name);
  out += "  VPN : <dictionary> {\n";
  out += fmt::format("    ProviderBundleIdentifier : {}\n", service.subtype);
  out += fmt::format("    RemoteAddress : {}\n", service.remote_address);
  out += "  }\n}\n";
  return out;
}

std::string ps_comm(const std::vector<std::string>& processes) {
  std::string out = "COMM\n";
  for (const std::string& process : processes) out += process + "\n";
  return out;
}

std::string dscacheutil_host(const HostAnswer& answer) {
  std::string out;
  // IPv6 comes before IPv4, and each block closes with a blank line. A family without addresses
  // gets no block, so an answer with none at all gives an empty string.
  if (!answer.ipv6.empty()) {
    out += fmt::format("name: {}\n", answer.name);
    for (const std::string& address : answer.ipv6) out += fmt::format("ipv6_address: {}\n", address);
    out += "\n";
  }
  if (!answer.ipv4.empty()) {
    out += fmt::format("name: {}\n", answer.name);
    for (const std::string& address : answer.ipv4) out += fmt::format("ip_address: {}\n", address);
    out += "\n";
  }
  return out;
}

std::string osascript_error(std::string_view script, std::string_view text, int number) {
  const std::size_t start = script.find("do shell script");
  // The range ends at the first line feed after the statement, or at the end of the script, since
  // min cuts npos down to the size. A script of just do shell script "x" gives 0:19. When the
  // phrase is absent, both ends print as 0.
  const std::size_t end = std::min(script.find('\n', start), script.size());
  return fmt::format("{}:{}: execution error: {} ({})\n", start == std::string_view::npos ? 0 : start,
                     start == std::string_view::npos ? 0 : end, text, number);
}

std::string osascript_result(std::string_view shell_output) {
  // Only one line feed goes: "a\n\n" comes out unchanged, "a" gains one, and empty output becomes
  // a single line feed.
  if (shell_output.ends_with('\n')) shell_output.remove_suffix(1);
  return std::string(shell_output) + "\n";
}

}  // namespace brivel::sim::formats
