/*
 * Asks route and netstat where traffic for an address goes, and judges the answers. Text from the
 * tools becomes a RouteInfo, whose flag names then decide whether the route is usable, physical,
 * already pinned or a proper default gateway. The lookups return errors as results, while the
 * summary and filter helpers reduce them to an empty optional. Nothing here changes a route or
 * keeps state between calls.
 */
#include <algorithm>

#include <fmt/core.h>

#include "control/tool_runner.h"
#include "network/route.h"
#include "network/text_lines.h"
#include "platform/tools.h"

namespace brivel::network {
namespace {

bool has_flag(const std::vector<std::string>& flags, std::string_view name) {
  return std::find(flags.begin(), flags.end(), name) != flags.end();
}

bool has_any_flag(const std::vector<std::string>& flags, std::initializer_list<std::string_view> names) {
  return std::any_of(names.begin(), names.end(), [&](std::string_view name) { return has_flag(flags, name); });
}

// Strips the angle brackets, then cuts at commas and keeps empty pieces: "<UP,,STATIC>" gives
// "UP", "" and "STATIC". An empty value gives one empty flag, not an empty list.
std::vector<std::string> split_route_flags(std::string_view value) {
  while (!value.empty() && (value.front() == '<' || value.front() == '>')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '<' || value.back() == '>')) value.remove_suffix(1);
  std::vector<std::string> flags;
  while (true) {
    std::size_t comma = value.find(',');
    // Without a comma the count is npos, so substr takes the whole rest as the last flag.
    flags.emplace_back(trim_white(value.substr(0, comma)));
    if (comma == std::string_view::npos) return flags;
    value.remove_prefix(comma + 1);
  }
}

}  // namespace

// Destination and interface are required. A route without a gateway is valid, and one without a
// flags line gets an empty list, which route_flags_usable rejects for want of UP.
Result<RouteInfo> parse_route_get(std::string_view output) {
  std::optional<std::string_view> destination = find_field_value(output, "destination");
  if (!destination) return fail("Не найден адрес маршрута");
  std::optional<std::string_view> interface = find_field_value(output, "interface");
  if (!interface) return fail("Не найден интерфейс маршрута");
  // The found values are views into the tool's output, so they are copied before that text goes
  // away.
  RouteInfo route{std::string(*destination), std::string(*interface), {}, std::nullopt};
  if (std::optional<std::string_view> gateway = find_field_value(output, "gateway")) route.gateway = std::string(*gateway);
  if (std::optional<std::string_view> flags = find_field_value(output, "flags")) route.flags = split_route_flags(*flags);
  return route;
}

Result<RouteInfo> route_get(std::string_view destination) {
  Result<std::string> output = run_route({"-n", "get", std::string(destination)});
  if (!output) return fail(output.error());
  return parse_route_get(*output);
}

// Only a missing row falls through to route_get; an unreadable table or an ambiguous row ends the
// lookup with its error. A row from the table never lists UP, because find_route_in_table checks
// that letter itself and does not name it, so route_flags_usable would reject such a route.
Result<RouteInfo> route_to(std::string_view destination) {
  Result<std::string> table = control::run_tool_text(tools::kNetstat, {"-rn", "-f", "inet"});
  if (!table) return fail(table.error());
  Result<std::optional<RouteInfo>> row = find_route_in_table(*table, destination, std::nullopt);
  if (!row) return fail(row.error());
  if (*row) return std::move(**row);
  return route_get(destination);
}

bool route_flags_usable(const std::vector<std::string>& flags) {
  return has_flag(flags, "UP") && !has_any_flag(flags, {"LOCAL", "BLACKHOLE", "REJECT"});
}

std::optional<RouteInfo> keep_usable_route(std::optional<RouteInfo> route) {
  if (route && route_flags_usable(route->flags)) return route;
  return std::nullopt;
}

// A failed lookup and an unusable route look the same to the caller; the error text is dropped
// here.
std::optional<RouteSummary> route_summary(std::string_view destination) {
  Result<RouteInfo> route = route_get(destination);
  if (!route || !route_flags_usable(route->flags)) return std::nullopt;
  return RouteSummary{std::move(route->interface), std::move(route->gateway)};
}

bool route_uses_interface(std::string_view interface, const RouteInfo& route) { return route.interface == interface; }

std::optional<PhysicalRoute> physical_route(std::string_view interface, Medium medium, const RouteInfo& default_route,
                                            const RouteInfo& resolver_route) {
  if (!route_flags_usable(default_route.flags) || !route_flags_usable(resolver_route.flags)) return std::nullopt;
  if (!route_uses_interface(interface, default_route) || !route_uses_interface(interface, resolver_route)) {
    return std::nullopt;
  }
  // Two absent gateways compare equal, so presence needs its own test before the value is read
  // below.
  if (default_route.gateway != resolver_route.gateway || !default_route.gateway) return std::nullopt;
  // A link-level gateway such as "link#6" is no IPv4 address and ends here.
  std::optional<Ipv4Address> gateway = parse_ipv4(*default_route.gateway);
  if (!gateway) return std::nullopt;
  return PhysicalRoute{std::string(interface), *gateway, medium};
}

Result<HostRouteDecision> check_existing_host_route(const RouteInfo& route, std::string_view address,
                                                    std::string_view gateway, std::string_view interface) {
  // This comes before the destination check so that a blocking wider route, for example a default
  // route with REJECT, is refused too, not answered with Pin.
  if (has_any_flag(route.flags, {"BLACKHOLE", "REJECT"})) {
    return fail(fmt::format("Маршрут к {} блокирует соединение", address));
  }
  // Another destination means that the address is only covered by a wider route and has no entry
  // of its own.
  if (route.destination != address) return HostRouteDecision::Pin;
  // A host entry the kernel cloned from a wider route is a cache, not a route anyone set.
  if (has_flag(route.flags, "WASCLONED") && has_flag(route.flags, "HOST") &&
      !has_any_flag(route.flags, {"STATIC", "PINNED", "REJECT", "BLACKHOLE", "LOCAL", "BROADCAST", "MULTICAST"})) {
    return HostRouteDecision::Pin;
  }
  // A route without a gateway is never kept, even on the expected interface.
  if (route.gateway && *route.gateway == gateway && route.interface == interface) return HostRouteDecision::Keep;
  return fail(fmt::format(
      "Для {} уже существует другой точечный маршрут. Он не изменён. Маршрут ведёт через {}; ожидается {} и шлюз {}",
      address, route.interface, interface, gateway));
}

Result<DefaultGateway> default_gateway_of(const RouteInfo& default_route) {
  if (!default_route.interface.starts_with("en")) {
    return fail("Маршрут по умолчанию не ведёт в Wi-Fi/Ethernet. Сначала подключите обычную сеть");
  }
  if (!default_route.gateway) return fail("Не найден шлюз сети");
  std::optional<Ipv4Address> address;
  if (default_route.gateway->size() < 16) address = parse_ipv4(*default_route.gateway);
  if (!address) return fail(Error::message(std::string(kIpv4SyntaxError)).context("Шлюз не является IPv4-адресом"));
  return DefaultGateway{*default_route.gateway, default_route.interface, *address};
}

Result<DefaultGateway> default_gateway() {
  Result<RouteInfo> route = route_get("default");
  if (!route) {
    // Only a failed lookup gets this context; the errors of default_gateway_of are returned as
    // they are.
    return fail(std::move(route.error()).context("Не найден шлюз Wi-Fi/Ethernet. Подключитесь к обычной сети и повторите режим"));
  }
  return default_gateway_of(*route);
}

}  // namespace brivel::network
