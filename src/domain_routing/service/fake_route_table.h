/*
 * Answers from one list of rows, so an add or a delete shows up in the next table print and the
 * next lookup. Each command is recorded first and then matched by program and arguments. A refused
 * change still exits with 0, as does a lookup that finds nothing, so a caller has to read the text
 * to notice the failure. Rows with 'I' in their flags are bound to an interface: they are printed
 * in the table but take no part in lookups.
 */
#pragma once
// FakeRouteTable: a tool runner for the routing service's unit tests that keeps an IPv4 route
// table and answers "netstat -rn -f inet", "route -n get" and the route adds and deletes the
// service runs, in macOS's layouts. Programs it does not play go to `others` (a FakeToolRunner).
// Install it with control::ScopedToolRunner. Not thread-safe.
#include <algorithm>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "control/fake_tool_runner.h"
#include "domain_routing/service/route_rows.h"
#include "platform/tools.h"

namespace brivel::domain_routing::service {

class FakeRouteTable final : public control::ToolRunner {
 public:
  struct Row {
    std::string destination;  // as netstat prints it: "default", "10.8", "203.0.113.7", "0/1"
    std::string gateway;
    std::string flags;        // netstat's letters
    std::string interface;
    bool operator==(const Row&) const = default;
  };

  // Open to the tests, which can set up or alter the table directly; an accepted add goes to the
  // end.
  std::vector<Row> rows;
  std::string physical_interface = "en0";  // where host routes through a gateway go
  control::FakeToolRunner others;
  std::vector<control::FakeToolRunner::Call> calls;

  // Wi-Fi on en0 through 192.168.1.1 and the AmneziaWG tunnel's two half routes on utun4.
  static std::vector<Row> wifi_with_tunnel() {
    return {{"0/1", "100.64.0.2", "UGScg", "utun4"},
            {"default", "192.168.1.1", "UGScg", "en0"},
            {"127", "127.0.0.1", "UCS", "lo0"},
            {"127.0.0.1", "127.0.0.1", "UH", "lo0"},
            {"128.0/1", "100.64.0.2", "UGSc", "utun4"},
            {"192.168.1", "link#11", "UCS", "en0"},
            {"192.168.1.1", "a4:2b:b0:1d:2b:f4", "UHLWIir", "en0"}};
  }

  std::string table() const {
    std::string out = "Routing tables\n\nInternet:\nDestination        Gateway            Flags               Netif Expire\n";
    for (const Row& row : rows) {
      // The widths only pad and never cut, so a destination of more than 19 characters shifts the
      // columns after it.
      out += fmt::format("{:<19}{:<19}{:<20}{:>5}       \n", row.destination, row.gateway, row.flags, row.interface);
    }
    return out;
  }
  std::vector<control::FakeToolRunner::Call> route_changes() const {
    std::vector<control::FakeToolRunner::Call> found;
    for (const auto& call : calls) {
      // The verb is the second argument, after "-n". Refused changes are included, because calls
      // are recorded before the outcome is known.
      if (call.program == tools::kRoute && call.args.size() > 1 && call.args[1] != "get") found.push_back(call);
    }
    return found;
  }

  // route(8)'s answer when the kernel refuses a change: the echo ended by the reason, the warning on
  // the error output, and exit 0 (route.c: newroute() then exit(0)). `args` as the service passes them.
  static control::ToolOutput refused(const std::vector<std::string>& args, std::string_view reason) {
    std::string target = args[3].substr(0, args[3].find('/'));
    return control::FakeToolRunner::exited(
        0, fmt::format("{} {} {}: gateway {}: {}\n", args[1], args[2].substr(1), target, args[4], reason),
        fmt::format("route: writing to routing socket: {}\n", reason));
  }

  Result<control::ToolOutput> run(std::string_view program, const std::vector<std::string>& args,
                                  std::chrono::seconds limit) override {
    calls.push_back({std::string(program), args, limit});
    using control::FakeToolRunner;
    if (program == tools::kNetstat && args == std::vector<std::string>{"-rn", "-f", "inet"}) {
      return FakeToolRunner::exited(0, table());
    }
    if (program != tools::kRoute) return others.run(program, args, limit);
    if (args.size() == 3 && args[1] == "get") return route_get(args[2]);
    if (args.size() >= 5 && args[0] == "-n" && (args[1] == "add" || args[1] == "delete")) {
      // A host route goes to the physical interface whatever its gateway. A default route is
      // always scoped and takes its interface from the seventh argument, or an empty one when that
      // is absent. Any other network becomes the one reject row for 198.19, so this fake cannot
      // hold a second network of that kind.
      Row row = args[2] == "-host" ? Row{args[3], args[4], "UGHS", physical_interface}
                : args[3] == "default" ? Row{"default", args[4], "UGScI", args.size() > 6 ? args[6] : ""}
                                       : Row{"198.19", args[4], "UGRSc", "lo0"};
      // Default routes may differ by interface alone, so for them the interface must match too;
      // for other rows destination and gateway are enough.
      auto same = [&](const Row& r) {
        return r.destination == row.destination && r.gateway == row.gateway &&
               (row.destination != "default" || r.interface == row.interface);
      };
      auto found = std::find_if(rows.begin(), rows.end(), same);
      if (args[1] == "add") {
        // An unscoped row with the same destination blocks the add even when its gateway differs,
        // while a scoped row blocks nothing.
        auto taken = std::find_if(rows.begin(), rows.end(), [&](const Row& r) {
          return r.destination == row.destination && r.flags.find('I') == std::string::npos;
        });
        if (taken != rows.end()) return refused(args, "File exists");
        rows.push_back(row);
        return FakeToolRunner::exited(0, fmt::format("add {} {}: gateway {}\n", args[2].substr(1),
                                                     args[3].substr(0, args[3].find('/')), args[4]));
      }
      if (found == rows.end()) return refused(args, "not in table");
      rows.erase(found);
      return FakeToolRunner::exited(0, fmt::format("delete {} {}: gateway {}\n", args[2].substr(1),
                                                   args[3].substr(0, args[3].find('/')), args[4]));
    }
    // Reached by route commands in a form not handled above; the non-zero exit makes a changed
    // command line in the service show up in its tests.
    return FakeToolRunner::exited(64, "", "usage: route [-dnqtv] command [[modifiers] args]\n");
  }

 private:
  Result<control::ToolOutput> route_get(const std::string& destination) {
    std::optional<settings::Ipv4Address> ip = settings::Ipv4Address::parse(destination);
    const Row* best = nullptr;
    // Starts below zero so that the default route, with prefix 0, can still win when nothing else
    // matches.
    int best_prefix = -1;
    for (const Row& row : rows) {
      if (row.flags.find('I') != std::string::npos) continue;
      Result<Ipv4Network> network =
          row.destination == "default" ? Result<Ipv4Network>(Ipv4Network{}) : parse_route_destination(row.destination);
      if (!network || !ip || !network->contains(*ip) || network->prefix <= best_prefix) continue;
      best = &row;
      best_prefix = network->prefix;
    }
    if (best == nullptr) return control::FakeToolRunner::exited(0, "", "route: writing to routing socket: not in table\n");
    // Turns netstat's letters into the names route prints: "UGHS" gives
    // UP,GATEWAY,HOST,DONE,STATIC and the reject row's "UGRSc" gives
    // UP,GATEWAY,REJECT,DONE,STATIC.
    std::string flags = "UP";
    if (best->flags.find('G') != std::string::npos) flags += ",GATEWAY";
    if (best->flags.find('H') != std::string::npos) flags += ",HOST";
    if (best->flags.find('R') != std::string::npos) flags += ",REJECT";
    flags += ",DONE";
    if (best->flags.find('S') != std::string::npos) flags += ",STATIC";
    return control::FakeToolRunner::exited(
        0, fmt::format("   route to: {}\ndestination: {}\n    gateway: {}\n  interface: {}\n      flags: <{}>\n"
                       " recvpipe  sendpipe  ssthresh  rtt,msec    rttvar  hopcount      mtu     expire\n"
                       "       0         0         0         0         0         0      1500         0 \n",
                       destination, best->destination, best->gateway, best->interface, flags));
  }
};

}  // namespace brivel::domain_routing::service
