/*
 * Builds one diagnostics record by running several readers in a fixed order over the same `out`,
 * then turns that record into JSON. The order matters because later readers depend on earlier
 * results: the Cisco reader compares against the public route, the search for another tunnel skips
 * the AmneziaWG interface, and the hosts check reuses the route table that detection returned.
 * Failures are recorded in `out.error`, where a later one replaces an earlier one, and the
 * remaining readers still run. Fields that could not be determined keep their defaults, which the
 * JSON shows as null for optional values.
 */
#include "network/vpn_clients/network_diagnostics.h"

#include <algorithm>
#include <set>

#include <fmt/core.h>

#include "control/failure_phrases.h"
#include "control/operation_context.h"
#include "core/text.h"
#include "network/amnezia_tunnel.h"
#include "network/cisco_service.h"
#include "network/dynamic_store.h"
#include "network/ipv4.h"
#include "network/routing_facts.h"
#include "network/text_lines.h"
#include "platform/files.h"
#include "platform/system_path.h"
#include "profiles/profile_store.h"

namespace brivel::network {
namespace {

constexpr std::string_view kHostsFile = "/etc/hosts";
constexpr std::size_t kMaxDottedAddress = 15;

std::string first_line_trimmed(std::string_view text) {
  const std::vector<std::string_view> lines = text_lines(text);
  return std::string(trim_white(lines.empty() ? std::string_view() : lines.front()));
}

// Folds only A-Z, independent of the locale, so "VPN.Corp.Example" equals "vpn.corp.example" while
// bytes outside ASCII must match exactly.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Leaves `amnezia_observed` false both when detection fails and when the process runs without a
// confirmed interface. Callers need that flag to tell "no tunnel" from "state unknown", because
// `amnezia` is empty in both cases.
void read_amnezia(NetworkDiagnostics& out, std::string& route_table) {
  Result<AmneziaDetection> detection = detect_amnezia_tunnel();
  if (!detection) {
    out.error = detection.error().chain();
    return;
  }
  route_table = std::move(detection->route_table);
  if (detection->tunnel.running && !detection->tunnel.interface) {
    out.error = std::string(kAmneziaUnconfirmed);
    return;
  }
  // The interface can be empty here only if the tunnel is not running, so an empty `amnezia`
  // together with the flag below means the tunnel is really absent.
  out.amnezia = std::move(detection->tunnel.interface);
  out.amnezia_observed = true;
}

// The early returns differ on purpose. A failed lookup, status call or parse leaves `anyconnect`
// at kCiscoNotFound and sets an error, while a lookup that succeeds without a service reports
// "Disconnected" and no error. Both values later trigger the search for another tunnel.
void read_cisco(NetworkDiagnostics& out, const config::Config& profile) {
  Result<std::optional<settings::Service>> service = find_cisco_service(profile);
  if (!service) {
    out.error = service.error().display();
    return;
  }
  if (!*service) {
    out.anyconnect = "Disconnected";
    return;
  }
  const std::string& id = (*service)->id;
  Result<std::string> text = nc_status(id);
  if (!text) {
    out.error = text.error().display();
    return;
  }
  Result<CiscoStatus> status = parse_nc_status(*text);
  if (!status) {
    out.error = status.error().display();
    return;
  }
  // Reasserting gets a fixed word; any other status shows the first line of the status text
  // itself. read_network_diagnostics compares this string with "Disconnected", so changing its
  // wording changes which readers run.
  out.anyconnect = *status == CiscoStatus::Reasserting ? "Reasserting" : first_line_trimmed(*text);
  const bool connected = *status == CiscoStatus::Connected;
  const std::optional<std::string_view> interface = find_field_value(*text, "InterfaceName");
  // Without a connection, an interface name and a public route there is nothing to compare, so the
  // flag stays empty, meaning unknown rather than false.
  if (connected && interface && out.path.public_route) {
    out.public_via_cisco = out.path.public_route->interface == *interface;
  }
  // A failure to read the servers is not reported as an error; the list just stays empty, which
  // also disables the override and DNS route checks below.
  if (Result<std::vector<std::string>> servers = read_cisco_dns_servers(id)) out.corporate_dns = std::move(*servers);
  if (Result<std::optional<plist::Value>> setup = copy_store_value(fmt::format("Setup:/Network/Service/{}/DNS", id))) {
    const std::vector<std::string> configured = string_array_field(*setup, "ServerAddresses");
    // Counts as an override only if both lists have entries and differ. The comparison is ordered,
    // so the same servers in another sequence also count.
    out.dns_overridden = !configured.empty() && !out.corporate_dns.empty() && configured != out.corporate_dns;
  }
  // Only the first corporate server is probed. A failed or unusable route leaves `dns_via_cisco`
  // empty instead of false.
  if (connected && interface && !out.corporate_dns.empty()) {
    Result<RouteInfo> route = route_get(out.corporate_dns.front());
    std::optional<RouteInfo> usable = route ? keep_usable_route(std::move(*route)) : std::nullopt;
    if (usable) out.dns_via_cisco = route_uses_interface(*interface, *usable);
  }
}

void read_other_tunnel(NetworkDiagnostics& out, const config::Config& profile) {
  std::optional<std::string_view> ignored;
  // This view points into `out.amnezia`, so that field must not change before the lookup below is
  // done.
  if (out.amnezia) ignored = *out.amnezia;
  Result<std::optional<CorporateNetwork>> found = read_corporate_dns(profile.corporate_resources, ignored);
  if (!found) {
    out.error = found.error().display();
    return;
  }
  if (!*found) return;
  // With AmneziaWG observed, read_amnezia left no error, so an error present here came from the
  // Cisco lookup. Finding another corporate tunnel makes that failure irrelevant. If AmneziaWG's
  // state is unknown, the error is kept.
  if (out.amnezia_observed && out.anyconnect == kCiscoNotFound) out.error.reset();
  // Replaces any servers read_cisco stored for the disconnected service, so the list belongs to
  // the tunnel named in `system_tunnel`.
  out.corporate_dns = (*found)->servers;
  out.system_tunnel = (*found)->interface;
  out.vpn_client = identify_vpn_client((*found)->interface);
}

// Collects addresses that the hosts file assigns to a VPN host and that have a row in the route
// table on an interface other than `amnezia`. Any failure rejects the whole result, so a partial
// list is not returned.
Result<std::vector<std::string>> pinned_cisco_addresses(const config::Config& profile, std::string_view amnezia,
                                                        std::string_view route_table) {
  if (Result<void> checked = control::check_operation(); !checked) return fail(checked.error());
  Result<std::string> hosts =
      platform::read_bounded_file(platform::system_path(std::string(kHostsFile)), platform::kMaxReadSize,
                                  platform::FinalLink::Follow);
  if (!hosts) return fail(hosts.error().context(fmt::format("Не удалось прочитать {}", kHostsFile)));
  if (!text::is_valid_utf8(*hosts)) return fail(fmt::format("Файл {} не является текстом UTF-8", kHostsFile));
  // An empty table would make each address look unrouted and give an empty list, so it is reported
  // as a failure instead.
  if (route_table.empty()) return fail("Не удалось прочитать таблицу IPv4-маршрутов");
  std::set<std::string> pinned;
  for (std::string_view line : text_lines(*hosts)) {
    // Without a '#', find gives npos and substr keeps the whole line. A line that starts with '#'
    // becomes empty and is skipped for having fewer than two words.
    line = line.substr(0, line.find('#'));
    const std::vector<std::string_view> words = split_words(line);
    // Checking for two words first makes `words[0]` and `begin() + 1` valid. IPv6 entries and
    // malformed addresses fail parse_ipv4 and are skipped without an error.
    if (words.size() < 2 || words[0].size() > kMaxDottedAddress || !parse_ipv4(words[0])) continue;
    const bool names_vpn_host = std::any_of(words.begin() + 1, words.end(), [&](std::string_view word) {
      return std::any_of(profile.vpn_hosts.begin(), profile.vpn_hosts.end(),
                         [&](const std::string& host) { return ascii_iequal(word, host); });
    });
    if (!names_vpn_host) continue;
    Result<std::optional<RouteInfo>> row = find_route_in_table(route_table, words[0], std::nullopt);
    if (!row) return fail(row.error());
    // No row means the address has no route of its own; a row on the AmneziaWG interface means it
    // goes through the tunnel. Neither is a direct route.
    if (!*row || (*row)->interface == amnezia) continue;
    pinned.insert(std::string(words[0]));
  }
  return std::vector<std::string>(pinned.begin(), pinned.end());
}

// Follows the primary service to its interface entity, classifies the medium, then asks for two
// routes and lets physical_route combine them. Each missing or mistyped piece gives an empty
// result without touching the diagnostics' error.
std::optional<PhysicalRoute> read_physical_route() {
  Result<std::optional<plist::Value>> global = copy_store_value("State:/Network/Global/IPv4");
  if (!global || !*global) return std::nullopt;
  const plist::Value* service = (*global)->find("PrimaryService");
  const plist::Value* primary = (*global)->find("PrimaryInterface");
  if (service == nullptr || primary == nullptr || !service->as_string() || !primary->as_string()) return std::nullopt;
  Result<std::optional<plist::Value>> entity =
      copy_store_value(fmt::format("Setup:/Network/Service/{}/Interface", *service->as_string()));
  if (!entity || !*entity) return std::nullopt;
  const auto text_of = [&](std::string_view key) -> std::string_view {
    const plist::Value* value = (*entity)->find(key);
    return value != nullptr && value->as_string() != nullptr ? std::string_view(*value->as_string()) : "";
  };
  const plist::Value* device = (*entity)->find("DeviceName");
  // The entity's Type and Hardware describe its own device, so they are used only when that device
  // is also the primary interface.
  if (device == nullptr || device->as_string() == nullptr || *device->as_string() != *primary->as_string()) {
    return std::nullopt;
  }
  const std::optional<Medium> medium = classify_interface(text_of("Type"), text_of("Hardware"));
  if (!medium) return std::nullopt;
  Result<RouteInfo> default_route = route_get("default");
  if (!default_route) return std::nullopt;
  Result<RouteInfo> resolver_route = route_get(kPublicResolverAddress);
  if (!resolver_route) return std::nullopt;
  return physical_route(*primary->as_string(), *medium, *default_route, *resolver_route);
}

json::Value optional_text(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

json::Value optional_flag(std::optional<bool> flag) { return flag ? json::Value(*flag) : json::Value(nullptr); }

json::Value texts(const std::vector<std::string>& list) {
  json::Array array;
  for (const std::string& text : list) array.emplace_back(text);
  return array;
}

// Gives a two-element array of interface and gateway, such as ["en0", null] for a route without a
// gateway.
json::Value route_pair(const std::optional<RouteSummary>& route) {
  if (!route) return nullptr;
  return json::Array{json::Value(route->interface), optional_text(route->gateway)};
}

json::Value path_to_value(const NetworkState& path) {
  json::Object object;
  object.insert("primary", optional_text(path.primary_service));
  object.insert("default", route_pair(path.default_route));
  object.insert("public", route_pair(path.public_route));
  // Null means the servers are unknown, while an empty array means they were read and there are
  // none.
  object.insert("dns", path.dns_servers ? texts(*path.dns_servers) : json::Value(nullptr));
  return object;
}

json::Value physical_route_to_value(const std::optional<PhysicalRoute>& route) {
  if (!route) return nullptr;
  json::Object object;
  object.insert("gateway", route->gateway.to_string());
  object.insert("interface", route->interface);
  object.insert("medium", route->medium == Medium::Wifi ? "Wifi" : "Ethernet");
  return object;
}

}  // namespace

NetworkDiagnostics read_network_diagnostics(const config::Config& profile) {
  NetworkDiagnostics out;
  out.path = read_network_state();
  std::string route_table;
  read_amnezia(out, route_table);
  read_cisco(out, profile);
  // Any other status, such as Connected or Reasserting, means the Cisco service is in use, and its
  // DNS servers must not be replaced.
  if (out.anyconnect == "Disconnected" || out.anyconnect == kCiscoNotFound) read_other_tunnel(out, profile);
  // The hosts check needs the AmneziaWG interface to exclude, so it runs only with a confirmed
  // tunnel.
  if (out.anyconnect == "Disconnected" && out.amnezia) {
    Result<std::vector<std::string>> pinned = pinned_cisco_addresses(profile, *out.amnezia, route_table);
    if (pinned) {
      out.direct_cisco_routes = std::move(*pinned);
    } else {
      out.error = pinned.error().chain();
    }
  }
  // Requires a known absence of the tunnel; an unconfirmed one skips both reads.
  if (out.amnezia_observed && !out.amnezia) {
    out.physical_route = read_physical_route();
    if (Result<bool> present = local_dns_rules_present()) out.local_dns_rules = *present;
  }
  return out;
}

std::expected<NetworkDiagnostics, std::string> check_profile_network() {
  Result<config::Config> profile = profiles::load_active_config();
  if (!profile) return std::unexpected(fmt::format("{}: {}", control::phrase::kCheckBrivelProfile, profile.error().chain()));
  return read_network_diagnostics(*profile);
}

json::Value vpn_client_field_to_value(const std::optional<VpnClient>& client) {
  if (!client) return nullptr;
  json::Object object;
  object.insert("app_ids", texts(client->app_ids));
  object.insert("name", client->name);
  return object;
}

// Inserts each key even when its value is absent, so readers of the JSON can rely on a fixed set
// of keys.
json::Value diagnostics_to_value(const NetworkDiagnostics& d) {
  json::Object object;
  object.insert("amnezia", optional_text(d.amnezia));
  object.insert("amnezia_observed", d.amnezia_observed);
  object.insert("anyconnect", d.anyconnect);
  object.insert("corporate_dns", texts(d.corporate_dns));
  object.insert("direct_cisco_routes", texts(d.direct_cisco_routes));
  object.insert("dns_overridden", d.dns_overridden);
  object.insert("dns_via_cisco", optional_flag(d.dns_via_cisco));
  object.insert("error", optional_text(d.error));
  object.insert("local_dns_rules", optional_flag(d.local_dns_rules));
  object.insert("path", path_to_value(d.path));
  object.insert("physical_route", physical_route_to_value(d.physical_route));
  object.insert("public_via_cisco", optional_flag(d.public_via_cisco));
  object.insert("system_tunnel", optional_text(d.system_tunnel));
  object.insert("vpn_client", vpn_client_field_to_value(d.vpn_client));
  return object;
}

}  // namespace brivel::network
