#include "sim/route_change.h"

#include <unistd.h>

#include <algorithm>
#include <optional>

#include <fmt/core.h>

#include "platform/system_path.h"
#include "sim/route_socket.h"
#include "sim/routes.h"

namespace brivel::sim {
namespace {

constexpr std::string_view kRouteUsage =
    "usage: route -n add|delete -host A G | -net default G -ifscope IF | -net X/N G [-reject] "
    "(only these forms are simulated)\n";

struct Request {
  bool add = false;
  bool host = false;
  Prefix prefix;
  std::string destination;  // as route prints it: the address without its prefix length
  std::string gateway;
  std::string ifscope;
  bool reject = false;
};

std::optional<Request> parse_request(const std::vector<std::string>& args) {
  if (args.size() < 5 || args[0] != "-n" || (args[1] != "add" && args[1] != "delete")) return std::nullopt;
  Request request;
  request.add = args[1] == "add";
  request.host = args[2] == "-host";
  if (!request.host && args[2] != "-net") return std::nullopt;
  request.gateway = args[4];
  for (std::size_t i = 5; i < args.size(); ++i) {
    if (args[i] == "-ifscope" && i + 1 < args.size() && request.ifscope.empty()) {
      request.ifscope = args[++i];
    } else if (args[i] == "-reject" && !request.reject) {
      request.reject = true;
    } else {
      return std::nullopt;
    }
  }
  const std::string& target = args[3];
  request.destination = target.substr(0, target.find('/'));
  return request;
}

// The interface through which `gateway` is directly reached: the most specific route covering it
// that needs no other gateway (on `ifscope` when given).
std::optional<std::string> gateway_interface(const World& world, std::uint32_t gateway, std::string_view ifscope) {
  const Route* best = nullptr;
  int best_length = -1;
  for (const Route& route : world.routes) {
    const bool scoped = route.flags.find('I') != std::string::npos;
    if (ifscope.empty() ? scoped : route.interface != ifscope) continue;
    std::optional<Prefix> prefix = parse_prefix(route.destination);
    if (!prefix || prefix->length == 0 || (gateway & prefix->mask()) != (prefix->address & prefix->mask())) continue;
    if (route.flags.find('G') != std::string::npos) continue;
    if (prefix->length > best_length) {
      best = &route;
      best_length = prefix->length;
    }
  }
  if (best == nullptr) return std::nullopt;
  return best->interface;
}

// The row a request names: same network and length, same scope.
std::vector<Route>::iterator find_row(World& world, const Request& request) {
  return std::find_if(world.routes.begin(), world.routes.end(), [&](const Route& route) {
    std::optional<Prefix> prefix = parse_prefix(route.destination);
    const bool scoped = route.flags.find('I') != std::string::npos;
    return prefix && prefix->address == request.prefix.address && prefix->length == request.prefix.length &&
           (request.ifscope.empty() ? !scoped : scoped && route.interface == request.ifscope);
  });
}

std::string echo(const Request& request) {
  return fmt::format("{} {} {}: gateway {}", request.add ? "add" : "delete", request.host ? "host" : "net",
                     request.destination, request.gateway);
}

// route(8) warns on its error output and ends its echo line with the kernel's reason, and still
// exits 0 (route.c: newroute() then exit(0)).
Reply refused(const Request& request, std::string_view reason) {
  return Reply{echo(request) + fmt::format(": {}\n", reason), fmt::format("route: writing to routing socket: {}\n", reason),
               0, std::nullopt};
}

// route(8)'s sysexits codes: EX_NOHOST for an address it cannot read, EX_NOPERM for a non-root caller.
constexpr int kExNoHost = 68;
constexpr int kExNoPerm = 77;

}  // namespace

// Runs under the world's lock (run_program), so listeners get the changes in the order they were made.
Reply route_change(World& world, const std::vector<std::string>& args) {
  std::optional<Request> parsed = parse_request(args);
  if (!parsed) return Reply{"", std::string(kRouteUsage), 64, std::nullopt};
  Request& request = *parsed;
  if (::getuid() != 0) return Reply{"", "route: must be root to alter routing table\n", kExNoPerm, std::nullopt};
  const std::string& target = args[3];
  std::optional<Prefix> prefix = parse_prefix(target);
  if (!prefix || (request.host && target.find('/') != std::string::npos) || (request.host && target == "default")) {
    return Reply{"", fmt::format("route: bad address: {}\n", target), kExNoHost, std::nullopt};
  }
  request.prefix = request.host ? Prefix{prefix->address, 32} : *prefix;
  request.prefix.address &= request.prefix.mask();
  const std::optional<std::uint32_t> gateway = parse_address(request.gateway);
  if (!gateway) return Reply{"", fmt::format("route: bad address: {}\n", request.gateway), kExNoHost, std::nullopt};

  auto row = find_row(world, request);
  Reply reply;
  if (request.add) {
    // The kernel makes way for a host entry it cloned itself; any other row is in the way.
    if (row != world.routes.end() && row->flags.find('W') != std::string::npos && request.host) {
      world.routes.erase(row);
      row = world.routes.end();
    }
    if (row != world.routes.end()) return refused(request, "File exists");
    std::optional<std::string> interface = gateway_interface(world, *gateway, request.ifscope);
    if (!interface) return refused(request, "Network is unreachable");
    std::string flags = request.host ? "UGHS" : request.reject ? "UGRS" : "UGSc";
    if (!request.ifscope.empty()) flags += "I";
    const std::string destination =
        request.host ? dotted(request.prefix.address)
                     : request.prefix.length == 0 ? "default" : fmt::format("{}/{}", dotted(request.prefix.address), request.prefix.length);
    Route added{destination, dotted(*gateway), flags, *interface, ""};
    world.routes.push_back(added);
    send_route_message(platform::sysroot(), route_message(kRtmAdd, added, ::getpid(), 1));
  } else {
    if (row == world.routes.end()) return refused(request, "not in table");
    send_route_message(platform::sysroot(), route_message(kRtmDelete, *row, ::getpid(), 1));
    world.routes.erase(row);
  }
  reply.out = echo(request) + "\n";
  return reply;
}

}  // namespace brivel::sim
