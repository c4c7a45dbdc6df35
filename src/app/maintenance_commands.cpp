/*
 * Builds JSON reports from the active profile, the network state and the routing service's files.
 * The two that return a Result stop at the first failed read and pass that error up, so the caller
 * gets a complete report or none. The routing preview gathers its inputs in a fixed order, because
 * the tunnel interface found first is needed to read the Cisco state and to filter the direct
 * rules. Its configuration is built in memory and returned as text.
 */
#include "app/maintenance_commands.h"

#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include "config/config.h"
#include "control/tool_runner.h"
#include "core/json_value.h"
#include "core/json_writer.h"
#include "corporate_access/resource_checks.h"
#include "domain_routing/direct_rules_file.h"
#include "domain_routing/engine/engine_config.h"
#include "domain_routing/pass/evaluation_pass.h"
#include "domain_routing/routing_rules.h"
#include "domain_routing/service/route_rows.h"
#include "domain_routing/service/routing_status_reader.h"
#include "network/amnezia_tunnel.h"
#include "network/route.h"
#include "network/vpn_clients/network_diagnostics.h"
#include "platform/tools.h"
#include "profiles/profile_store.h"
#include "settings/model/resource_status.h"
#include "settings/model/routing_status.h"

namespace brivel::app {
namespace {

constexpr auto kNetstatLimit = std::chrono::seconds(12);

std::string sorted_pretty_line(const json::Value& value) { return json::write_sorted_pretty(value) + "\n"; }

// The direct rules of the data folder; their addresses are kept only where the tunnel would otherwise
// take them and no other interface's route already claims them, as the routing pass decides.
Result<settings::DirectRules> preview_direct_rules(const std::optional<std::string>& tunnel_interface) {
  Result<std::filesystem::path> profile_path = profiles::legacy_profile_path();
  if (!profile_path) return fail(profile_path.error());
  Result<settings::DirectRules> direct =
      domain_routing::load_direct_rules(profile_path->parent_path() / domain_routing::kDirectRulesFile);
  if (!direct) return fail(direct.error());
  // With no tunnel there is nothing to take the addresses, so that list alone is emptied; the
  // other loaded rules are returned as read and netstat is not run.
  if (!tunnel_interface) {
    direct->ips.clear();
    return direct;
  }
  // An empty list has nothing to compare with the route table, which spares the netstat call and
  // its possible failure.
  if (direct->ips.empty()) return direct;
  Result<control::ToolOutput> output = control::run_tool(tools::kNetstat, {"-rn", "-f", "inet"}, kNetstatLimit);
  if (!output) return fail(output.error());
  Result<std::string> table = control::tool_output_text(tools::kNetstat, *output);
  if (!table) return fail(table.error());
  // The call returns no list of its own: what it decides is left in direct->ips, which is why
  // direct is returned afterwards.
  Result<void> parsed = domain_routing::service::parse_ipv4_routes(direct->ips, *table, *tunnel_interface);
  if (!parsed) return fail(parsed.error());
  return direct;
}

}  // namespace

Result<std::string> diagnose_report() {
  Result<config::Config> profile = profiles::load_active_config();
  if (!profile) return fail(profile.error());
  json::Value report = network::diagnostics_to_value(network::read_network_diagnostics(*profile));
  corporate_access::ResourceMonitor monitor;
  // The checks leave their findings in monitor.statuses; of the returned value only a failure
  // matters here.
  Result<std::vector<std::string>> pass = corporate_access::run_resource_checks(monitor);
  if (!pass) return fail(pass.error());
  Result<json::Value> resources = settings::resource_statuses_to_value(monitor.statuses);
  if (!resources) return fail(resources.error());
  // The pointer leads into report itself, so the insert below changes the value that is printed.
  json::Object* object = report.as_object();
  if (object == nullptr) return fail("Диагностика сети не является объектом JSON");
  object->insert("resources", std::move(*resources));
  return sorted_pretty_line(report);
}

std::string routing_status_report() {
  return settings::serialize_routing_status_pretty(domain_routing::service::read_routing_status()) + "\n";
}

Result<std::string> routing_preview_report() {
  Result<config::Config> profile = profiles::load_active_config();
  if (!profile) return fail(profile.error());
  Result<network::AmneziaDetection> amnezia = network::detect_amnezia_tunnel();
  if (!amnezia) return fail(amnezia.error());
  const std::optional<std::string>& tunnel_interface = amnezia->tunnel.interface;
  Result<std::optional<domain_routing::CorporateDns>> cisco =
      domain_routing::pass::read_cisco_state(*profile, tunnel_interface);
  if (!cisco) return fail(cisco.error());
  // Without a Cisco state the set is empty, and normalize_domains runs the same way in both cases.
  const std::set<std::string> cisco_domains = *cisco ? (*cisco)->domains : std::set<std::string>();
  domain_routing::RoutingRules rules = domain_routing::normalize_domains(*profile, cisco_domains);
  Result<settings::DirectRules> direct = preview_direct_rules(tunnel_interface);
  if (!direct) return fail(direct.error());
  rules.direct = std::move(*direct);
  Result<network::DefaultGateway> gateway = network::default_gateway();
  if (!gateway) return fail(gateway.error());
  return sorted_pretty_line(domain_routing::engine::build_engine_config(
      rules, gateway->interface, profile->dns_resolver, *cisco, domain_routing::engine::kPreviewCachePath));
}

}  // namespace brivel::app
