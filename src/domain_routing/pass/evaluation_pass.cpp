/*
 * Runs one evaluation of the routing service: it reads the tunnel, Cisco, profile and marker
 * state, picks a routing mode from it, then either builds up the local DNS engine with its routes
 * and resolver files or takes them down. RoutingServiceState carries the guard, engine, health
 * gate and last confirmed rules from one pass to the next, so a failed pass leaves its finished
 * steps in place and the next one continues from there. Success is reported after the result has
 * been checked against what macOS shows and the inputs have been read again. pass_status then
 * turns the outcome and that same state into the published status, so it has to run after
 * evaluate_routing.
 */
#include "domain_routing/pass/evaluation_pass.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "control/operation_context.h"
#include "control/tool_runner.h"
#include "domain_routing/compatibility/drweb_exception.h"
#include "domain_routing/direct_rules_file.h"
#include "domain_routing/engine/engine_probes.h"
#include "domain_routing/learned_domains.h"
#include "domain_routing/pass/cisco_gateways.h"
#include "domain_routing/routing_folder.h"
#include "domain_routing/service/corporate_dns_discovery.h"
#include "domain_routing/service/direct_host_routes.h"
#include "domain_routing/service/dns_scope.h"
#include "domain_routing/service/resolver_checks.h"
#include "domain_routing/service/resolver_files.h"
#include "domain_routing/service/routing_status_reader.h"
#include "domain_routing/service/scoped_default_routes.h"
#include "domain_routing/service/virtual_guard.h"
#include "network/amnezia_endpoint.h"
#include "network/amnezia_tunnel.h"
#include "network/cisco_service.h"
#include "network/dns_lookup.h"
#include "network/dynamic_store.h"
#include "network/route.h"
#include "network/routing_facts.h"
#include "network/text_lines.h"
#include "platform/files.h"
#include "platform/system_path.h"
#include "platform/tools.h"
#include "profiles/profile_store.h"
#include "core/product.h"
#include "transaction/rollback.h"

namespace brivel::domain_routing::pass {
namespace {

using settings::DirectRules;

// A Cisco service that reports this interface is refused in read_cisco_state, so the engine's own
// device is not taken for the corporate one.
constexpr std::string_view kEngineInterface = "utun89";

// A clock set before 1970 gives 0 rather than a negative count wrapped into a huge unsigned value,
// which would distort the marker's age.
std::uint64_t now_unix_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

// The result is a view into the argument, so the source string must outlive it. Text made of
// blanks alone gives an empty view, which the marker parser then rejects as having no digits.
std::string_view trim_json_space(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n";
  const std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

void add_repair(std::string title, std::string body, std::string details, settings::Outcome outcome) {
  service::append_repair(std::move(title), std::move(body), details, outcome);
}

// Everything a pass reads before it chooses the mode.
struct PassInputs {
  std::filesystem::path data_dir;
  // Kept as detected, even when its interface turns out to be the corporate one; the "running but
  // no interface" check and the Cisco reads need the raw value.
  network::AmneziaTunnel tunnel;
  std::optional<std::string> amnezia;  // the interface in use: absent when it is the corporate one
  // Held as a Result so that a broken profile does not end the pass at once: Direct mode can
  // finish without one, and the other paths report the error when they need the profile.
  Result<config::Config> profile = fail("");
  // An error here means the corporate state is unknown, which differs from an empty optional,
  // meaning no corporate connection was found.
  Result<std::optional<CorporateDns>> corporate = std::optional<CorporateDns>{};
  // Stays empty when no AmneziaWG interface is in use.
  std::set<std::string> endpoints;

  std::optional<config::Config> profile_or_none() const {
    return profile ? std::optional<config::Config>(*profile) : std::nullopt;
  }
  // An unknown state looks the same as "not connected" here, so code for which the difference
  // matters has to test corporate first. The static empty value lets both cases return a
  // reference.
  const std::optional<CorporateDns>& record() const {
    static const std::optional<CorporateDns> none;
    return corporate ? *corporate : none;
  }
  std::optional<std::string> corporate_interface() const {
    return record() ? std::optional<std::string>(record()->interface) : std::nullopt;
  }
};

// A profile that parses but fails validation is returned as an error, so later code can use a
// present profile without validating it again.
Result<config::Config> read_profile(const std::filesystem::path& data_dir) {
  Result<config::Config> profile = profiles::read_user_active_config(data_dir);
  if (!profile) return profile;
  if (Result<void> valid = config::validate_config(*profile); !valid) return fail(valid.error());
  return profile;
}

// The order matters: the tunnel and the profile come before the Cisco state, because corporate DNS
// discovery needs the profile's resources and the interface to ignore. Marker, tunnel and endpoint
// failures end the pass, while profile and corporate failures are carried along in the result.
Result<PassInputs> read_inputs(RoutingServiceState& state, uid_t uid) {
  PassInputs in;
  Result<std::filesystem::path> data = profiles::locate_user_data_dir(uid);
  if (!data) return fail(data.error());
  in.data_dir = *data;
  Result<Preparation> marker = read_amnezia_preparation(in.data_dir, now_unix_ms());
  if (!marker) return fail(marker.error());
  // Stored in the shared state because choose_mode, stability_check and pass_status all use the
  // marker this pass started with.
  state.preparation = *marker;
  Result<network::AmneziaDetection> tunnel = network::detect_amnezia_tunnel();
  if (!tunnel) return fail(tunnel.error());
  in.tunnel = tunnel->tunnel;
  in.profile = read_profile(in.data_dir);
  in.corporate = read_cisco_state(in.profile_or_none(), in.tunnel.interface);
  in.amnezia = in.tunnel.interface;
  // One interface must not count as both VPNs. If the detected tunnel and the corporate record are
  // both on utun5, amnezia becomes empty and the mode cannot be Together.
  if (in.amnezia && in.amnezia == in.corporate_interface()) in.amnezia.reset();
  if (in.amnezia) {
    Result<network::AmneziaEndpoints> endpoints = network::read_amnezia_endpoint(*in.amnezia);
    if (!endpoints) return fail(endpoints.error().context("Не подтверждён интерфейс AmneziaWG"));
    in.endpoints = std::move(*endpoints);
  }
  return in;
}

// The AmneziaWG interface wins over the marker, and the marker wins over the profile. With no
// tunnel, a stale marker and one corporate resource in the profile the result is Scoped, whether
// or not Cisco is up; with no resources it is Cisco or Direct. An unreadable corporate state
// counts as no record here, so both mode paths check for that error themselves.
RoutingMode choose_mode(const RoutingServiceState& state, const PassInputs& in) {
  const bool record = in.record().has_value();
  if (in.amnezia) return record ? RoutingMode::Together : RoutingMode::Amnezia;
  if (state.preparation.fresh) return RoutingMode::Preparing;
  const RoutingMode mode = record ? RoutingMode::Cisco : RoutingMode::Direct;
  if (in.profile && !in.profile->corporate_resources.empty()) return RoutingMode::Scoped;
  return mode;
}

Result<std::string> resolver_list() { return control::run_tool_text(tools::kScutil, {"--dns"}); }

// Resolver files go first, so macOS stops sending zones to the local DNS port before its listener
// closes. The mode is stored before any step can fail: if one does, the next pass no longer sees
// an engine mode, skips the hold and repeats the teardown at once.
Result<void> tear_down(RoutingServiceState& state, RoutingMode mode) {
  state.mode = mode;
  state.corporate_blocking = false;
  if (Result<void> removed = service::remove_resolver_files(); !removed) return removed;
  engine::stop_engine(state.engine);
  state.engine.restart_notice = false;  // a stop we chose is no failure to report later
  state.dns_guard.reset();
  if (Result<void> guard = service::set_virtual_guard_route(false); !guard) return guard;
  state.engine.config.reset();
  // Clearing the remembered rules and network context makes the next engine pass treat everything
  // as changed, so it flushes the DNS cache and starts its health checks afresh.
  state.applied_rules.reset();
  state.engine_rules.reset();
  state.network_context.reset();
  reset_login_preparation(state.login);
  reset_health_gate(state.health);
  engine::reset_public_site_check(state.public_sites);
  if (Result<void> routes = service::remove_scoped_default_routes(); !routes) return routes;
  if (Result<void> routes = service::remove_direct_host_routes(); !routes) return routes;
  return compatibility::remove_drweb_exception();
}

// Handles the two modes without the engine. Nothing is removed until the tunnel and corporate
// states are known, and Cisco mode succeeds once macOS has confirmed the corporate DNS.
Result<std::string> direct_or_cisco(RoutingServiceState& state, uid_t uid, const PassInputs& in, RoutingMode mode,
                                    PassClock now) {
  // choose_mode took an unreadable state for "no record", so without this check a failed read
  // would tear the rules down as if the VPN had been disconnected.
  if (!in.corporate) return fail(in.corporate.error().chain());
  if (in.tunnel.running && !in.tunnel.interface) {
    return fail(
        "AmneziaWG запущен, полный туннель ещё не подтверждён. Проверьте протокол и раздельное туннелирование в "
        "Amnezia");
  }
  // Leaving an engine mode needs kTeardownHold of passes that agree. The first one records the
  // time and fails, later ones fail until the hold is over, and any engine pass in between clears
  // the timer, so a short tunnel drop does not remove the rules. state.mode keeps its engine value
  // meanwhile.
  if (is_engine_mode(state.mode)) {
    if (!state.teardown_started) state.teardown_started = now;
    if (now - *state.teardown_started < kTeardownHold) return fail("Уточняю состояние туннелей");
  }
  if (Result<void> down = tear_down(state, mode); !down) return fail(down.error());

  if (mode == RoutingMode::Direct) {
    if (Result<void> scope = service::restore_dns_scope(); !scope) return fail(scope.error());
    if (Result<void> recovered = transaction::recover_switch_journal(uid); !recovered) return fail(recovered.error());
    return std::string("VPN отключены · правила Brivel сняты");
  }

  if (!in.profile) return fail(in.profile.error());
  // Safe to dereference: with Direct already handled, the mode is Cisco, and choose_mode picks
  // that only when a record exists.
  const CorporateDns& record = *in.record();
  Result<RoutingRules> rules = update_learned_domains(*in.profile, in.record());
  if (!rules) return fail(rules.error());
  const std::set<std::string> zones(record.domains.begin(), record.domains.end());
  // A record built from a connected Cisco service has discovered set to false. In that case the
  // DNS scope is undone and the service's override is released; otherwise the journal is rolled
  // back and the scope is applied instead.
  if (!record.discovered) {
    if (Result<void> scope = service::restore_dns_scope(); !scope) return fail(scope.error());
    Result<void> released = release_corporate_dns_override(uid, *in.profile, record.interface, record.servers);
    if (!released) return fail(released.error());
    // A corporate server reached through another interface would receive internal names outside
    // the corporate VPN, so one wrong or missing route fails the pass.
    for (const std::string& server : record.servers) {
      Result<network::RouteInfo> route = network::route_get(server);
      if (!route || route->interface != record.interface) return fail("Маршрут к корпоративному DNS не подтверждён");
    }
    Result<std::string> list = resolver_list();
    if (!list) return fail(list.error());
    if (!service::zones_resolve_via_servers(*list, zones, record.servers)) {
      return fail("macOS ещё не подтвердила корпоративный DNS для рабочих доменов. Проверьте DNS-профили");
    }
  } else {
    if (Result<void> recovered = transaction::recover_switch_journal(uid); !recovered) return fail(recovered.error());
    Result<std::optional<std::set<std::string>>> scope = service::apply_dns_scope(in.record(), *rules);
    if (!scope) return fail(scope.error());
    Result<std::string> list = resolver_list();
    if (!list) return fail(list.error());
    // Two separate conditions: the corporate servers must not serve as the default resolver, and
    // if a scope was applied its zones must resolve through them. With no scope the first
    // condition alone decides.
    if (service::default_resolver_uses_servers(*list, record.servers) ||
        (*scope && !service::zones_resolve_via_servers(*list, **scope, record.servers))) {
      return fail("macOS ещё не подтвердила раздельный корпоративный DNS");
    }
  }
  // The checks above took time and ran against the first reading. Confirming them is valid only if
  // the connection still has the same interface, servers and domains.
  Result<std::optional<CorporateDns>> again = read_cisco_state(in.profile_or_none(), in.tunnel.interface);
  if (!again) return fail(again.error());
  if (!*again || !cisco_state_equal(**again, record)) {
    return fail("Корпоративный VPN изменил состояние во время проверки DNS");
  }
  return std::string("Корпоративный VPN подключён · DNS подтверждён");
}

// Direct and Cisco fall to the empty default because direct_or_cisco returns its own texts for
// them.
std::string_view mode_message(RoutingMode mode, bool record) {
  switch (mode) {
    case RoutingMode::Scoped:
      return record ? "Раздельный DNS для рабочих зон активен"
                    : "Рабочие домены заблокированы до подключения корпоративного VPN";
    case RoutingMode::Preparing:
      return "Правила подготовлены · ожидаю AmneziaWG";
    case RoutingMode::Amnezia:
      return "Прямые правила активны · остальной IPv4 через Amnezia";
    case RoutingMode::Together:
      return "Рабочие домены через корпоративный VPN · прямые правила активны · остальной IPv4 через Amnezia";
    default:
      return "";
  }
}

// Does nothing before the guard is started, so error paths can call it at any stage.
void guard_forwarding(RoutingServiceState& state, bool on) {
  if (state.dns_guard) state.dns_guard->set_forwarding(on);
}

// Dereferences the profile without a test, so the caller must have checked it first, as
// engine_modes does at its start.
GatewayInputs gateway_inputs(uid_t uid, const network::DefaultGateway& route, const PassInputs& in,
                             std::optional<CorporateDns> record) {
  return GatewayInputs{uid, route.gateway, route.interface, *in.profile, std::move(record), in.amnezia, in.endpoints};
}

// Reads the gateway, tunnel, Cisco state, marker and direct rules a second time and compares them
// with what the pass used. A difference fails the pass without undoing its work; the next pass
// starts from the new values.
Result<void> stability_check(const PassInputs& in, const network::DefaultGateway& route, const DirectRules& loaded,
                             const RoutingServiceState& state) {
  constexpr std::string_view kMoved = "Сеть изменилась во время проверки. Уточняю маршруты";
  Result<network::DefaultGateway> again = network::default_gateway();
  if (!again) return fail(again.error());
  if (again->gateway != route.gateway || again->interface != route.interface) return fail(std::string(kMoved));
  Result<std::optional<std::string>> tunnel = network::amnezia_interface();
  if (!tunnel) return fail(tunnel.error());
  std::optional<std::string> amnezia = *tunnel;
  // The same exclusion as in read_inputs. Without it, a tunnel that shares the corporate interface
  // would look like a change on every pass.
  if (amnezia && amnezia == in.corporate_interface()) amnezia.reset();
  if (amnezia != in.amnezia) return fail(std::string(kMoved));
  Result<std::optional<CorporateDns>> corporate = read_cisco_state(in.profile_or_none(), *tunnel);
  if (!corporate) return fail(corporate.error());
  const std::optional<CorporateDns>& first = in.record();
  if (corporate->has_value() != first.has_value() || (first && !cisco_state_equal(**corporate, *first))) {
    return fail(std::string(kMoved));
  }
  Result<Preparation> marker = read_amnezia_preparation(in.data_dir, now_unix_ms());
  if (!marker) return fail(marker.error());
  // The marker's value counts only while it is fresh. Two stale markers with different values are
  // equal, but a fresh 1000 replaced by a fresh 2000 is a change, and so is a marker that expires
  // during the pass.
  const bool same_marker = marker->fresh == state.preparation.fresh &&
                           (!marker->fresh || marker->value == state.preparation.value);
  if (!same_marker) return fail(std::string(kMoved));
  Result<DirectRules> rules = load_direct_rules(in.data_dir / kDirectRulesFile);
  if (!rules) return fail(rules.error());
  if (*rules != loaded) return fail(std::string(kMoved));
  return {};
}

// Builds the engine modes in dependency order: listener, resolver files, routes, engine, cache
// flush, Cisco steps, then checks. An early return keeps what is already in place, and flags such
// as rules_changed carry unfinished work into the next pass.
Result<std::string> engine_modes(RoutingServiceState& state, uid_t uid, const PassInputs& in, RoutingMode mode,
                                 PassClock now) {
  if (!in.profile) return fail(in.profile.error());
  const std::optional<CorporateDns>& record = in.record();
  Result<RoutingRules> built = update_learned_domains(*in.profile, record);
  if (!built) return fail(built.error());
  RoutingRules rules = std::move(*built);
  Result<DirectRules> loaded = load_direct_rules(in.data_dir / kDirectRulesFile);
  if (!loaded) return fail(loaded.error());
  rules.direct = *loaded;
  // engine_rules holds the rules in force at the last cache flush. The flag is set here but never
  // cleared on an error path, so a flush that is still owed survives failed passes.
  if (!state.engine_rules || *state.engine_rules != *loaded) state.rules_changed = true;

  Result<network::DefaultGateway> route = network::default_gateway();
  if (!route) {
    // Without a physical gateway the direct rules have no way out, so forwarding is turned off
    // before the pass fails.
    guard_forwarding(state, false);
    return fail(route.error());
  }
  NetworkContext context{route->gateway, route->interface, in.amnezia, in.corporate_interface()};
  // Any change of network makes old health results meaningless, but login preparation is dropped
  // only when the gateway, its interface or the tunnel changed. Cisco coming up on utun6 resets
  // the health gate and keeps the login progress.
  if (state.network_context != context) {
    reset_health_gate(state.health);
    engine::reset_public_site_check(state.public_sites);
    if (state.network_context && physical_context_changed(*state.network_context, context)) {
      reset_login_preparation(state.login);
    }
    state.network_context = context;
  }
  // The state is also unreadable while Cisco is connecting, which is just when its gateways must
  // be reachable. They are prepared here, ahead of the steps below that may fail, and the pass
  // reports the corporate error near its end.
  if (!in.corporate) {
    Result<void> prepared = prepare_cisco_gateways(gateway_inputs(uid, *route, in, std::nullopt), state.login);
    if (!prepared) return fail(prepared.error());
  }
  // The guard is started once and kept between passes. It has to listen before the resolver files
  // are written, or the zones would point at a closed port.
  if (!state.dns_guard) {
    Result<std::unique_ptr<dns_guard::DnsGuard>> guard = dns_guard::start_dns_guard(state.guard_options);
    if (!guard) {
      return fail(guard.error().context("Локальный порт DNS Brivel занят. Проверьте конфликт в диагностике"));
    }
    state.dns_guard = std::move(*guard);
  }
  const std::set<std::string> zones = zones_for_mode(mode, rules);
  if (Result<void> folder = service::ensure_resolver_folder(); !folder) return fail(folder.error());
  Result<service::ResolverFileChanges> files =
      service::apply_resolver_files(zones, routing_file_on_disk(service::kResolversFile));
  if (!files) return fail(files.error());
  // Names looked up under the old set of files may still be cached, so both added and removed
  // files call for a flush.
  if (!files->removed.empty() || files->created > 0) state.rules_changed = true;

  if (Result<void> guard = service::set_virtual_guard_route(true); !guard) return fail(guard.error());
  if (Result<void> drweb = compatibility::add_drweb_exception(); !drweb) return fail(drweb.error());
  Result<void> direct = service::sync_direct_host_routes(rules.direct.ips, route->gateway, route->interface,
                                                         in.amnezia ? std::optional<std::string_view>(*in.amnezia)
                                                                    : std::nullopt);
  if (!direct) return fail(direct.error());

  // The second port resets the health gate when supervision calls it. It captures state by
  // reference, so these ports must not be kept beyond this pass.
  const engine::EngineSupervisorPorts engine_ports{add_repair, [&state] { reset_health_gate(state.health); }};
  const engine::EngineInputs engine_inputs{route->gateway, route->interface, rules, in.profile->dns_resolver, record};
  if (Result<void> engine = engine::supervise_engine(state.engine, engine_inputs, engine_ports); !engine) {
    // With the engine unconfirmed, queries must not be forwarded to it and earlier health results
    // no longer apply. The process is stopped only if no configuration is recorded; otherwise it
    // is left for the next pass to supervise.
    guard_forwarding(state, false);
    reset_health_gate(state.health);
    if (!state.engine.config) engine::stop_engine(state.engine);
    return fail(engine.error());
  }
  // Comes after supervision succeeds, so the guard does not forward to an engine that is not
  // ready.
  guard_forwarding(state, true);

  // The flush waits until the engine is up, so fresh lookups are answered under the new rules. The
  // flag is cleared after a successful flush, which makes a failed one repeat on the next pass.
  if (state.rules_changed) {
    if (Result<void> flushed = network::flush_dns_cache(); !flushed) return fail(flushed.error());
    state.engine_rules = *loaded;
    state.rules_changed = false;
  }
  if (files->restored > 0) {
    add_repair("Восстановлены DNS-правила",
               fmt::format("Восстановлено файлов: {}. Кеш DNS обновлён.", files->restored), "",
               settings::Outcome::Success);
  }

  // Scoped mode has no full tunnel to bypass, so no Cisco gateways are prepared. The journal is
  // rolled back unless a connected Cisco service is present, in which case just its DNS override
  // is released.
  if (mode == RoutingMode::Scoped) {
    if (!record || record->discovered) {
      if (Result<void> recovered = transaction::recover_switch_journal(uid); !recovered) return fail(recovered.error());
    } else {
      Result<void> released = release_corporate_dns_override(uid, *in.profile, record->interface, record->servers);
      if (!released) return fail(released.error());
    }
  } else {
    Result<void> prepared = prepare_cisco_gateways(gateway_inputs(uid, *route, in, record), state.login);
    if (!prepared) return fail(prepared.error());
  }
  state.cisco_login = describe_login_preparation(state.login);

  // Collects the zones that the corporate resolvers may also claim, so the final check can tell
  // them from conflicts. If the corporate state is unknown, the DNS scope is left as it is.
  std::set<std::string> corporate_zones;
  if (in.corporate) {
    Result<std::optional<std::set<std::string>>> scope = service::apply_dns_scope(record, rules);
    if (!scope) return fail(scope.error());
    if (*scope) corporate_zones = **scope;
    if (record) corporate_zones.insert(record->domains.begin(), record->domains.end());
  }

  // One good check is not enough at the start: the first success leaves the gate unhealthy and the
  // pass fails with a text that carries no error, and the second can open it. Once healthy, one or
  // two failed checks do not fail the pass.
  if (health_check_due(state.health, now)) {
    Result<void> check = engine::check_direct_dns();
    const bool healthy = record_health_result(state.health, check.has_value(), now);
    if (!healthy) {
      return fail(service::dns_stability_text(check ? std::nullopt : std::optional<Error>(check.error())));
    }
  }

  // Cleared first, so the status claims blocking only when this pass has seen it. If no suitable
  // probe name exists, the flag stays false and the pass goes on.
  state.corporate_blocking = false;
  if (!record) {
    if (std::optional<std::string> probe = service::find_zone_probe_name(rules.corporate_zones, rules)) {
      Result<std::string> answer = control::run_tool_text(
          tools::kDig, {"@127.0.0.1", "-p", std::to_string(dns_guard::kEnginePort), *probe, "A", "+noall",
                        "+comments", "+time=1", "+tries=1"});
      // The engine must refuse a corporate name while there is no corporate connection. The
      // trailing comma matches dig's header line, as in "status: REFUSED, id: 4711"; a timeout or
      // an ordinary answer fails the pass.
      if (!answer || answer->find("status: REFUSED,") == std::string::npos) {
        return fail(
            "Блокировка контрольного рабочего имени без корпоративного VPN не подтверждена. Проверьте правила в "
            "диагностике");
      }
      state.corporate_blocking = true;
    }
  }

  // Read after all DNS changes, because the two checks below judge their combined effect.
  Result<std::string> list = resolver_list();
  if (!list) return fail(list.error());
  if (record && record->discovered && service::default_resolver_uses_servers(*list, record->servers)) {
    return fail("Корпоративный DNS всё ещё объявлен системным резолвером по умолчанию");
  }
  if (!service::resolver_files_active(*list, zones, corporate_zones)) {
    return fail("macOS ещё не подтвердила выбор DNS для настроенных доменов. Проверьте конфликт DNS-профилей");
  }

  // Scoped mode does not route public zones, so old site results are dropped instead of being
  // carried into a later mode.
  if (mode == RoutingMode::Scoped) {
    engine::reset_public_site_check(state.public_sites);
  } else {
    const engine::PublicSiteCheckPorts site_ports{add_repair, service::probe_site_uses_local_dns};
    Result<void> zones_checked = engine::check_public_zone_dns(
        state.public_sites, rules, routing_file_on_disk(service::kResolversFile), now, site_ports);
    if (!zones_checked) return fail(zones_checked.error());
    engine::check_public_site_health(state.public_sites, now, site_ports);
  }

  // The public rules and gateway routes are in place by now, but an unknown corporate state still
  // must not be reported as success.
  if (!in.corporate) {
    return fail(fmt::format("Прямые маршруты серверов VPN и публичные правила восстановлены. {}",
                            in.corporate.error().chain()));
  }
  if (Result<void> steady = stability_check(in, *route, *loaded, state); !steady) return fail(steady.error());

  // Counts as success with a warning text. It returns before applied_rules is updated, so the
  // status keeps showing the last rules that were fully confirmed, and pass_status marks the rules
  // as being repaired.
  if (state.public_sites.failing()) {
    return fmt::format("HTTPS для {} не подтверждён. Правила сохранены, проверка повторится автоматически",
                       join_set_with_commas(state.public_sites.zones));
  }
  state.direct_conflicts = find_direct_conflicts(rules);
  state.applied_rules = *loaded;
  return std::string(mode_message(mode, record.has_value()));
}

}  // namespace

// hold_off_until is left alone on purpose of the gate's rule: a reset during the hold-off must not
// let the gate turn healthy sooner.
void reset_health_gate(HealthGate& gate) {
  gate.healthy = false;
  gate.success_streak = 0;
  gate.failure_streak = 0;
  gate.last_success.reset();
}

// An unhealthy gate or one with a recent failure is checked on every pass. A healthy one waits
// until kHealthRecheck after its last success, and a time earlier than that success counts as not
// due, which avoids a negative interval.
bool health_check_due(const HealthGate& gate, PassClock now) {
  if (!gate.healthy || gate.failure_streak > 0 || !gate.last_success) return true;
  if (now < *gate.last_success) return false;
  return now - *gate.last_success >= kHealthRecheck;
}

// Opening takes two successes in a row and an expired hold-off; closing takes three failures in a
// row. From healthy, the sequence fail, fail, success stays healthy and zeroes the failure count,
// while a third failure closes the gate until at least now + kHealthHoldOff. Both counters stop at
// 255 so they cannot wrap.
bool record_health_result(HealthGate& gate, bool success, PassClock now) {
  if (success) {
    // Read before the counter grows, so the current success does not count as its own predecessor.
    const bool streak_before = gate.success_streak >= 1;
    gate.last_success = now;
    gate.failure_streak = 0;
    if (gate.success_streak < 255) ++gate.success_streak;
    if (streak_before && !gate.healthy && now >= gate.hold_off_until) gate.healthy = true;
    return gate.healthy;
  }
  gate.success_streak = 0;
  if (gate.failure_streak < 255) ++gate.failure_streak;
  if (gate.failure_streak >= 3 && gate.healthy) {
    gate.healthy = false;
    gate.hold_off_until = now + kHealthHoldOff;
  }
  return gate.healthy;
}

// An empty mode, as before a first decision, compares unequal to all four and gives false.
bool is_engine_mode(std::optional<RoutingMode> mode) {
  return mode == RoutingMode::Scoped || mode == RoutingMode::Preparing || mode == RoutingMode::Amnezia ||
         mode == RoutingMode::Together;
}

// Sets the time limits for the whole pass, reads the inputs once and hands them to one of the two
// mode paths. since_start is the clock used for the holds and health intervals, so it must come
// from the same time base on every call.
Result<std::string> evaluate_routing(RoutingServiceState& state, uid_t uid, PassClock since_start) {
  control::OperationContext bounded = control::fresh_operation_context(kPassLimit, kPassToolLimit);
  // The caller's token still reaches the pass: the daemon's stop request ends it within a check.
  bounded.cancel = control::current_operation_context().cancel;
  control::OperationContextGuard bound = control::enter_operation_context(std::move(bounded));
  // A pass that ends early would otherwise publish the login state of the previous one.
  state.cisco_login.reset();
  Result<PassInputs> in = read_inputs(state, uid);
  if (!in) return fail(in.error());
  const RoutingMode mode = choose_mode(state, *in);
  if (is_engine_mode(mode)) {
    // An engine mode ends any teardown countdown. The mode is stored before the work starts, so a
    // failure is still reported as an engine mode under repair; on the other path tear_down stores
    // it once the hold is over.
    state.teardown_started.reset();
    state.mode = mode;
    return engine_modes(state, uid, *in, mode, since_start);
  }
  return direct_or_cisco(state, uid, *in, mode, since_start);
}

// Returns a record for the single connected Cisco service, or falls back to discovery by the
// profile's corporate resources. An empty optional means nothing was found; transitions, several
// connections and malformed data are errors, so callers do not mistake them for a disconnect.
Result<std::optional<CorporateDns>> read_cisco_state(const std::optional<config::Config>& profile,
                                                     std::optional<std::string_view> ignored_interface) {
  Result<std::string> list = control::run_tool_text(tools::kScutil, {"--nc", "list"});
  if (!list) return fail(list.error());
  std::vector<std::pair<settings::Service, std::string>> up;
  for (const settings::Service& service : network::parse_nc_list(*list)) {
    Result<std::string> status = control::run_tool_text(tools::kScutil, {"--nc", "status", service.id});
    if (!status) return fail(status.error());
    Result<network::CiscoStatus> state = network::parse_nc_status(*status);
    if (!state) return fail(state.error());
    if (*state == network::CiscoStatus::Disconnected) continue;
    // A service in transition fails the whole read, even if another one is connected, because its
    // interface and DNS may still change.
    if (*state != network::CiscoStatus::Connected) {
      return fail("Cisco меняет состояние. Ожидаю завершения подключения или отключения");
    }
    up.emplace_back(service, std::move(*status));
  }
  if (up.size() > 1) return fail("Несколько активных Cisco-подключений: корпоративный маршрут неоднозначен");
  const std::pair<settings::Service, std::string>* connected = up.empty() ? nullptr : &up.front();
  if (!connected) {
    // Discovery searches by the profile's resources, so without a profile there is nothing to look
    // for.
    if (!profile) return std::optional<CorporateDns>{};
    return service::read_corporate_dns(profile->corporate_resources, ignored_interface);
  }
  std::optional<std::string_view> interface = network::find_field_value(connected->second, "InterfaceName");
  if (!interface) return fail("Cisco не передал интерфейс");
  if (!interface->starts_with("utun") || *interface == kEngineInterface) return fail("Некорректный интерфейс Cisco");
  CorporateDns record;
  record.interface = std::string(*interface);
  Result<std::optional<plist::Value>> dns =
      network::copy_store_value(fmt::format("State:/Network/Service/{}/DNS", connected->first.id));
  if (!dns) return fail(dns.error());
  // Domains may appear under either key and again as DomainName below; the set removes the
  // duplicates.
  for (std::string_view key : {"SearchDomains", "SupplementalMatchDomains"}) {
    for (std::string& domain : network::string_array_field(*dns, key)) record.domains.insert(std::move(domain));
  }
  if (*dns) {
    if (const plist::Value* name = (*dns)->find("DomainName"); name && name->as_string()) {
      record.domains.insert(*name->as_string());
    }
  }
  Result<std::vector<std::string>> servers = network::read_cisco_dns_servers(connected->first.id);
  if (!servers) return fail(servers.error());
  record.servers = std::move(*servers);
  record.discovered = false;
  return std::optional<CorporateDns>(std::move(record));
}

// Names the zones that get resolver files. Scoped mode limits them to corporate zones and VPN
// hosts, leaving public names with the system's DNS, while Direct and Cisco get none.
std::set<std::string> zones_for_mode(RoutingMode mode, const RoutingRules& rules) {
  switch (mode) {
    case RoutingMode::Preparing:
    case RoutingMode::Amnezia:
    case RoutingMode::Together:
      return collect_routed_zones(rules);
    case RoutingMode::Scoped: {
      std::set<std::string> zones = rules.corporate_zones;
      zones.insert(rules.vpn_hosts.begin(), rules.vpn_hosts.end());
      return zones;
    }
    default:
      return {};
  }
}

// A missing file is normal and gives a default Preparation. Any other read error or malformed
// content fails, so a damaged marker is not silently treated as absent.
Result<Preparation> read_amnezia_preparation(const std::filesystem::path& data_dir, std::uint64_t now_ms) {
  const std::filesystem::path path = data_dir / kPreparationFile;
  Result<std::string> bytes = platform::read_regular_file(path);
  if (!bytes) {
    if (bytes.error().is_not_found()) return Preparation{};
    return fail(bytes.error());
  }
  const std::string_view number = trim_json_space(*bytes);
  std::uint64_t value = 0;
  const bool digits = !number.empty() && std::all_of(number.begin(), number.end(), [](char c) {
    return c >= '0' && c <= '9';
  });
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  // "0" is accepted, but "007", "+5", "12a", an empty file and a number too large for 64 bits are
  // not. The digit test covers signs and blanks, and from_chars reports the overflow.
  if (!digits || (number.size() > 1 && number[0] == '0') || ec != std::errc() || end != number.data() + number.size()) {
    return fail(fmt::format("Метка подготовки {} должна содержать одно неотрицательное целое число", platform::shown_path(path)));
  }
  // The first comparison also protects the unsigned subtraction: with now 5000 and value 6000 the
  // difference would wrap, so a marker from the future is simply not fresh. An age of exactly
  // kPreparationFreshMs still is.
  return Preparation{now_ms >= value && now_ms - value <= kPreparationFreshMs, value};
}

// The corporate interface is left out, so Cisco connecting or disconnecting does not restart the
// login preparation made for it.
bool physical_context_changed(const NetworkContext& before, const NetworkContext& after) {
  return before.gateway != after.gateway || before.interface != after.interface || before.amnezia != after.amnezia;
}

// Servers are compared in order, so the same addresses rearranged count as a change; the order in
// which domains were reported does not matter.
bool cisco_state_equal(const CorporateDns& a, const CorporateDns& b) {
  return a.discovered == b.discovered && a.interface == b.interface && a.servers == b.servers && a.domains == b.domains;
}

// A set iterates in sorted order, so {"b.org", "a.org"} gives "a.org, b.org" and the message stays
// the same between passes.
std::string join_set_with_commas(const std::set<std::string>& texts) {
  std::string joined;
  for (const std::string& text : texts) {
    if (!joined.empty()) joined += ", ";
    joined += text;
  }
  return joined;
}

// Builds the status from the outcome and the state the pass left behind. Rules and conflicts are
// filled in only for a successful engine pass, so a failure does not present older rules as
// active.
settings::Status pass_status(const Result<std::string>& outcome, const RoutingServiceState& state,
                             std::uint64_t updated_at) {
  const bool ok = outcome.has_value();
  const bool engine = is_engine_mode(state.mode);
  const bool checker_failing = state.public_sites.failing();
  settings::Status status;
  status.version = std::string(kVersion);
  status.updated_at = updated_at;
  status.ready = ok;
  status.mode = state.mode;
  if (state.preparation.fresh) status.preparation = state.preparation.value;
  status.cisco_login = state.cisco_login;
  status.public_zones_active = ok && !checker_failing &&
                               (state.mode == RoutingMode::Preparing || state.mode == RoutingMode::Amnezia ||
                                state.mode == RoutingMode::Together);
  // True in two cases: the pass succeeded but public sites are failing, or an engine mode failed.
  // A failure in Direct or Cisco with no failing sites is shown by ready alone.
  status.repairing_rules = checker_failing || (!ok && engine);
  if (ok) status.corporate_blocking = engine && state.corporate_blocking;
  if (ok && engine) {
    status.applied_rules = state.applied_rules;
    status.direct_conflicts = state.direct_conflicts;
  }
  status.message = ok ? *outcome : fmt::format("{} · служба повторит проверку", outcome.error().chain());
  return status;
}

// Hands the network code callbacks into this service, so it can ask about routing without
// depending on it directly. They should be installed before anything queries those facts.
void install_routing_service_facts() {
  network::RoutingFacts facts;
  facts.corporate_dns = [](const std::vector<std::string>& zones, std::optional<std::string_view> ignored)
      -> Result<std::optional<network::CorporateNetwork>> {
    // Passes on the interface and servers alone; domains and the discovered flag stay inside this
    // service. Errors and "nothing found" remain distinct for the caller.
    Result<std::optional<CorporateDns>> found = service::read_corporate_dns(zones, ignored);
    if (!found) return fail(found.error());
    if (!*found) return std::optional<network::CorporateNetwork>{};
    return std::optional<network::CorporateNetwork>(network::CorporateNetwork{(*found)->interface, (*found)->servers});
  };
  facts.local_dns_rules = [] { return service::local_dns_rules_present(); };
  facts.routing_status = [] { return service::read_routing_status(); };
  facts.routes_direct = [](std::string_view host, const settings::DirectRules& rules,
                           const std::set<std::string>& corporate_zones) {
    return match_direct_rule(rules, host, corporate_zones) == RouteTarget::Direct;
  };
  network::install_routing_facts(std::move(facts));
}

}  // namespace brivel::domain_routing::pass
