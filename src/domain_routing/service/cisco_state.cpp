/*
 * Finds the connected VPN service and gathers its interface, DNS servers and domains into one
 * CorporateDns. The service list is read first, then the status of each service until one fails or
 * is in transition; with none connected, the work passes to read_corporate_dns. A failed read ends
 * the whole call with an error, so the caller does not get a partly filled state.
 */
#include "domain_routing/service/cisco_state.h"

#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "control/tool_runner.h"
#include "core/plist.h"
#include "domain_routing/service/corporate_dns_discovery.h"
#include "network/cisco_service.h"
#include "network/dynamic_store.h"
#include "network/text_lines.h"
#include "platform/tools.h"

namespace brivel::domain_routing::service {
namespace {

// The status text that proved the connection is kept, so the interface name comes from the same
// reading and not from a later one.
struct ConnectedService {
  std::string id;
  std::string status_text;
};

// "SearchDomains" and "SupplementalMatchDomains" arrays and the "DomainName" string, as one set.
Result<std::set<std::string>> read_service_domains(std::string_view service_id) {
  Result<std::optional<plist::Value>> dns =
      network::copy_store_value(fmt::format("State:/Network/Service/{}/DNS", service_id));
  if (!dns) return fail(dns.error());
  std::set<std::string> domains;
  for (std::string_view field : {"SearchDomains", "SupplementalMatchDomains"}) {
    for (std::string& domain : network::string_array_field(*dns, field)) domains.insert(std::move(domain));
  }
  // A store without this key is not an error; the service then has no domains.
  if (*dns) {
    if (const plist::Value* name = (*dns)->find("DomainName")) {
      if (const std::string* text = name->as_string()) domains.insert(*text);
    }
  }
  return domains;
}

}  // namespace

Result<std::optional<CorporateDns>> read_cisco_state(const std::optional<config::Config>& profile,
                                                     std::optional<std::string_view> ignored_interface) {
  Result<std::string> list = control::run_tool_text(tools::kScutil, {"--nc", "list"});
  if (!list) return fail(list.error());
  std::vector<ConnectedService> connected;
  for (const settings::Service& service : network::parse_nc_list(*list)) {
    Result<std::string> status = network::nc_status(service.id);
    if (!status) return fail(status.error());
    Result<network::CiscoStatus> state = network::parse_nc_status(*status);
    if (!state) return fail(state.error());
    if (*state == network::CiscoStatus::Disconnected) continue;
    // One service in transition fails the whole read, even when another is connected, because the
    // set of sessions is not settled yet.
    if (*state != network::CiscoStatus::Connected) return fail(std::string(kCiscoChanging));
    connected.push_back({service.id, std::move(*status)});
  }
  if (connected.size() > 1) return fail(std::string(kSeveralCiscoSessions));
  if (connected.empty()) {
    // Success without a value: with no profile there are no zones to search for.
    if (!profile) return std::optional<CorporateDns>();
    return read_corporate_dns(profile->corporate_resources, ignored_interface);
  }
  const ConnectedService& service = connected.front();
  const std::optional<std::string_view> interface = network::find_field_value(service.status_text, "InterfaceName");
  if (!interface) return fail("Cisco не передал интерфейс");
  // An unexpected interface is an error and does not fall back to discovery, since a session does
  // exist.
  if (!interface->starts_with("utun") || *interface == "utun89") return fail("Некорректный интерфейс Cisco");
  Result<std::set<std::string>> domains = read_service_domains(service.id);
  if (!domains) return fail(domains.error());
  Result<std::vector<std::string>> servers = network::read_cisco_dns_servers(service.id);
  if (!servers) return fail(servers.error());
  // `interface` is a view into the status text held by `connected`, so it is copied here. The
  // closing false marks a state read from the service itself; parse_corporate_dns sets true.
  return std::optional<CorporateDns>(CorporateDns{std::string(*interface), std::move(*servers), std::move(*domains), false});
}

}  // namespace brivel::domain_routing::service
