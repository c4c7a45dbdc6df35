/*
 * Runs an Amnezia tunnel and a Cisco connection side by side, entered either with the tunnel
 * already up or with only Cisco connected, in which case AmneziaVPN is opened and waited for. The
 * outer functions hold the operation lock and do the rollback; the inner ones return at the first
 * error and leave the undoing to them. What links the two is the journal on disk: the steps that
 * change the system get it passed in, and after a failure it is read again and rolled back. The
 * routes are applied inside a WatchedContext, which has to end before a rollback starts. Success
 * is printed only once the journal has been written as active.
 */
#include "transaction/joint_mode.h"

#include <memory>
#include <set>
#include <system_error>
#include <utility>

#include <fmt/core.h>

#include "control/operation_context.h"
#include "network/amnezia_tunnel.h"
#include "network/amnezia_wait.h"
#include "network/cisco_service.h"
#include "network/network_state.h"
#include "network/route.h"
#include "operation/helper_side.h"
#include "platform/tools.h"
#include "settings/model/helper_markers.h"
#include "transaction/cisco_connection.h"
#include "transaction/host_routes.h"
#include "transaction/hosts_file.h"
#include "transaction/journal_store.h"
#include "transaction/operation_lock.h"
#include "transaction/pf_tables.h"
#include "transaction/rollback.h"

namespace brivel::transaction {
namespace {

constexpr std::string_view kResetDoneOn = "Изменения Brivel сброшены";
// Separate from the text above because join_cisco_session asks the rollback to stop Cisco only
// when the journal belongs to another service, never for the session in use.
constexpr std::string_view kResetDoneJoin =
    "Изменения Brivel сброшены. Команда отключения текущего Cisco не отправлялась.";

// The operation context the joint routes run in: the helper's own, with a cancellation flag that
// the watcher of both connections sets when it sees either lost. Ending it stops and joins the
// watcher first, then puts the previous context back.
class WatchedContext {
 public:
  WatchedContext(std::string amnezia_interface, std::string cisco_service_id) {
    control::OperationContext context = control::current_operation_context();
    // A token the helper already has is reused, so a lost connection and a cancellation from
    // outside raise the same flag; a new one is made only when there is none.
    if (!context.cancel) context.cancel = std::make_shared<control::CancelToken>();
    // Copied out first, because the next line moves the context away and the watcher still needs
    // the token.
    std::shared_ptr<control::CancelToken> cancel = context.cancel;
    guard_.emplace(control::enter_operation_context(std::move(context)));
    // Started last: if the thread cannot be created the exception leaves the constructor, the
    // destructor does not run, and the already built `guard_` alone puts the previous context
    // back.
    watcher_ = network::start_joint_watcher(std::move(amnezia_interface), std::move(cisco_service_id), std::move(cancel));
  }
  ~WatchedContext() {
    // The stop request precedes the join, which waits for the thread to end by itself. Once
    // joined, the watcher can no longer set the cancel flag while the previous context is being
    // restored.
    watcher_.stop->cancel();
    if (watcher_.thread.joinable()) watcher_.thread.join();
  }
  WatchedContext(const WatchedContext&) = delete;
  WatchedContext& operator=(const WatchedContext&) = delete;

  // Shared with the watcher and handed to apply_together_routes. await_amnezia_and_join sets it
  // itself before the routes, while switch_together_locked passes it on unset.
  const std::shared_ptr<std::atomic<bool>>& watch_cisco() const { return watcher_.watch_cisco; }

 private:
  // Declared first so that it ends last, after the watcher is joined.
  std::optional<control::OperationContextGuard> guard_;
  network::JointWatcher watcher_;
};

// Enters the watched context for the tunnel on `amnezia_interface` and the Cisco service; fails only
// when the watcher's thread cannot be started.
Result<void> enter_watched_context(std::optional<WatchedContext>& watched, std::string amnezia_interface,
                                   std::string cisco_service_id) {
  try {
    // When the constructor throws, `watched` stays empty, so a later reset by the caller does
    // nothing.
    watched.emplace(std::move(amnezia_interface), std::move(cisco_service_id));
  } catch (const std::system_error& error) {
    return fail(Error::system(error.code().value()));
  }
  return {};
}

// A journal found at the start continues this switch only when it was made for the same service,
// network and profile and is not being closed.
bool may_take_over(const settings::Journal& journal, const settings::Service& service,
                   const network::DefaultGateway& physical, const config::Config& profile) {
  // The service is compared by id alone. An active journal qualifies too, so repeating a switch
  // with the same settings continues on the existing journal. On a mismatch switch_together_locked
  // rolls the old journal back, while await_amnezia_and_join refuses to go on.
  return journal.service.id == service.id && journal.gateway == physical.gateway &&
         journal.interface == physical.interface && journal.config == profile &&
         journal.phase != settings::phase::kOff && journal.phase != settings::phase::kRestoring;
}

Result<settings::Service> require_cisco_service(const config::Config& profile) {
  Result<std::optional<settings::Service>> service = network::find_cisco_service(profile);
  // Two outcomes are kept apart: the lookup itself failed, or it worked and found no matching
  // service, which gets the text telling the user what to do.
  if (!service) return fail(service.error());
  if (!*service) return fail(std::string(kNoCiscoServiceText));
  return std::move(**service);
}

// Each of the profile's VPN host names with its addresses, in the profile's order; the first
// name that does not resolve fails the step.
Result<VpnHostMap> resolve_vpn_hosts(const config::Config& profile, const JointPorts& ports) {
  VpnHostMap hosts;
  for (const std::string& host : profile.vpn_hosts) {
    Result<std::vector<std::string>> addresses = ports.resolve_cisco_server(host);
    if (!addresses) return fail(addresses.error());
    hosts[host] = std::move(*addresses);
  }
  return hosts;
}

// Both fields reach the disk in one write. If that write fails the caller sees an error and rolls
// back from the journal as it was last stored, where the switch still counts as unfinished.
Result<void> finish_active(const std::filesystem::path& folder, settings::Journal& journal) {
  journal.preserve_cisco_on_failure = false;
  journal.phase = settings::phase::kActive;
  return write_journal(folder, journal);
}

// Prints three lines: the internet marker, the verified text, and the session marker with the
// serialized session right behind it on the same line.
void print_success(std::string_view verified_text, const settings::Service& service, std::string amnezia_interface) {
  const settings::Session session{service, std::move(amnezia_interface), false};
  operation::write_helper_output(fmt::format("{}\n{}\n{}{}\n", settings::marker::kInternetVerified, verified_text,
                                             settings::marker::kSession, settings::serialize_session_compact(session)));
}

// The failure's text once the rollback has run (or had nothing to do), or with the rollback's own error.
Error after_rollback(const Error& failure, const Result<void>& rolled_back, std::string_view done_text) {
  // A default `rolled_back` counts as success, which is how callers report that there was no
  // journal to undo. The reset marker appears only in the second return, so a failed rollback is
  // never announced as a reset.
  if (!rolled_back) {
    return Error::message(fmt::format("{}\nСброс не завершён: {}", failure.chain(), rolled_back.error().chain()));
  }
  return Error::message(fmt::format("{}\n{}\n{}", failure.chain(), settings::marker::kReset, done_text));
}

// What is learned about the Mac before this switch changes anything; the later steps use these
// values and do not look them up again.
struct SwitchStart {
  settings::Service service;
  network::DefaultGateway physical;
  std::string amnezia_interface;
  connectivity::ConnectivityResult baseline;
};

// Steps of "on" from the baseline to the end; the caller rolls back on failure. `watched` is
// entered here so that the caller can end it before its rollback.
Result<void> switch_together_locked(const std::filesystem::path& folder, uid_t uid, const config::Config& profile,
                                    bool keep_cisco, const JointPorts& ports,
                                    std::optional<WatchedContext>& watched) {
  SwitchStart start;
  // Probed before the first change, so that refresh_dns_after_change gets the state from before
  // the switch.
  start.baseline = connectivity::run_connectivity_probes(network::read_network_state());
  Result<std::string> amnezia = network::require_amnezia_tunnel();
  // Failures from here up to the journal read happen before this run has written anything, yet
  // switch_together still rolls back a journal that an earlier run left behind.
  if (!amnezia) return fail(amnezia.error());
  start.amnezia_interface = std::move(*amnezia);
  Result<settings::Service> service = require_cisco_service(profile);
  if (!service) return fail(service.error());
  start.service = std::move(*service);
  if (Result<void> listed = network::check_cisco_server_listed(profile.vpn_hosts, start.service.id); !listed) {
    return listed;
  }
  Result<network::DefaultGateway> physical = network::default_gateway();
  if (!physical) return fail(physical.error());
  start.physical = std::move(*physical);

  Result<std::optional<settings::Journal>> found = read_journal(folder);
  if (!found) return fail(found.error());
  std::optional<settings::Journal> journal = std::move(*found);
  if (journal && !may_take_over(*journal, start.service, start.physical, profile)) {
    // A session the user joined with this same Cisco service stays up when "join" asked us to keep it.
    const bool stop_cisco = !(keep_cisco && journal->service.id == start.service.id);
    // Example: `keep_cisco` with a journal of the same service gives `stop_cisco` false; with
    // another service, or without `keep_cisco`, it is true.
    if (Result<void> rolled_back = rollback_journal(folder, *journal, stop_cisco, false); !rolled_back) {
      return rolled_back;
    }
    // Emptied so that the check further down starts a new journal, whose hosts backup is then
    // taken after the old changes are undone.
    journal.reset();
  }

  // Entered after the old switch is rolled back, so that rollback runs without this watcher. From
  // here on, resolving names and changing routes run under its cancel flag.
  if (Result<void> entered = enter_watched_context(watched, start.amnezia_interface, start.service.id); !entered) {
    return entered;
  }
  Result<VpnHostMap> vpn_hosts = resolve_vpn_hosts(profile, ports);
  if (!vpn_hosts) return fail(vpn_hosts.error());
  // A journal taken over keeps its first hosts backup; a new one taken now could record a file
  // that already holds managed lines as the user's own.
  if (!journal) {
    Result<settings::Journal> started = backup_hosts_first_run(folder, uid, profile, start.service,
                                                               start.physical.gateway, start.physical.interface);
    if (!started) return fail(started.error());
    journal = std::move(*started);
  }
  // Stored before the first route change, because switch_together reads this flag back from disk
  // when it decides whether a rollback may stop Cisco.
  journal->preserve_cisco_on_failure = keep_cisco;
  if (Result<void> written = write_journal(folder, *journal); !written) return written;
  if (Result<void> scoped = add_scoped_default_route(folder, *journal); !scoped) return scoped;
  if (Result<void> routes =
          apply_together_routes(folder, *journal, *vpn_hosts, start.amnezia_interface, watched->watch_cisco(), ports);
      !routes) {
    return routes;
  }
  if (Result<void> refreshed = connectivity::refresh_dns_after_change(start.baseline); !refreshed) return refreshed;
  // The last look at the cancel flag. Without it, a connection lost during the steps above could
  // still end in a journal marked active.
  if (Result<void> checked = control::check_operation(); !checked) return checked;
  if (Result<void> finished = finish_active(folder, *journal); !finished) return finished;
  print_success(kOnVerifiedText, start.service, start.amnezia_interface);
  return {};
}

}  // namespace

Result<void> switch_together(uid_t uid, const config::Config& profile, bool keep_cisco, const JointPorts& ports) {
  Result<std::filesystem::path> folder = journal_dir(uid);
  if (!folder) return fail(folder.error());
  // Held until the function returns, so the switch and its rollback run under one lock and no
  // other operation can get in between.
  Result<OperationLock> lock = acquire_operation_lock(*folder);
  if (!lock) return fail(lock.error());

  std::optional<WatchedContext> watched;
  Result<void> switched = switch_together_locked(*folder, uid, profile, keep_cisco, ports, watched);
  // Ends the watcher before the journal is read and rolled back, so that it is not running while
  // the rollback takes connections down.
  watched.reset();
  if (switched) return {};

  const Error& failure = switched.error();
  // Read from disk because the working copy went away with switch_together_locked; the file holds
  // what was recorded up to the failure.
  Result<std::optional<settings::Journal>> journal = read_journal(*folder);
  if (!journal) {
    // Nothing could be rolled back, so the failure must not claim a reset.
    return fail(fmt::format("{}\nСброс не завершён: {}", failure.chain(), journal.error().chain()));
  }
  Result<void> rolled_back;
  if (*journal) {
    // The stored flag counts as well. Example: an interrupted "join" left it set, and a later "on"
    // fails before writing its own journal: `keep_cisco` is false, but the flag keeps Cisco up.
    const bool stop_cisco = !(keep_cisco || (*journal)->preserve_cisco_on_failure);
    rolled_back = rollback_journal(*folder, **journal, stop_cisco, false);
  }
  return fail(after_rollback(failure, rolled_back, kResetDoneOn));
}

Result<void> join_cisco_session(uid_t uid, const config::Config& profile, const JointPorts& ports) {
  Result<network::AmneziaDetection> detection = network::detect_amnezia_tunnel();
  if (!detection) return fail(detection.error());
  // Must come before the lock is taken below, since switch_together takes the same lock itself.
  if (detection->tunnel.interface) return switch_together(uid, profile, true, ports);
  Result<settings::Service> service = require_cisco_service(profile);
  if (!service) return fail(service.error());
  if (Result<void> listed = network::check_cisco_server_listed(profile.vpn_hosts, service->id); !listed) return listed;
  // The checks up to here run without lock or journal, so their errors are returned as they are,
  // with no rollback and no reset marker.
  if (Result<void> connected = require_cisco_connected(service->id); !connected) return connected;

  Result<std::filesystem::path> folder = journal_dir(uid);
  if (!folder) return fail(folder.error());
  Result<OperationLock> lock = acquire_operation_lock(*folder);
  if (!lock) return fail(lock.error());
  const connectivity::ConnectivityResult baseline = connectivity::probe_connectivity_now();
  Result<void> joined = await_amnezia_and_join(*folder, *service, profile, uid, baseline, ports);
  if (joined) return {};

  Result<std::optional<settings::Journal>> journal = read_journal(*folder);
  if (!journal) return fail(journal.error());
  Result<void> rolled_back;
  // The journal may also be an old one that await_amnezia_and_join refused to continue.
  if (*journal) {
    // The user's own Cisco session is never stopped; one of another service is the old switch's.
    rolled_back = rollback_journal(*folder, **journal, (*journal)->service.id != service->id, false);
  }
  return fail(after_rollback(joined.error(), rolled_back, kResetDoneJoin));
}

Result<void> await_amnezia_and_join(const std::filesystem::path& folder, const settings::Service& service,
                                    const config::Config& profile, uid_t uid,
                                    const connectivity::ConnectivityResult& baseline, const JointPorts& ports) {
  Result<network::DefaultGateway> physical = network::default_gateway();
  if (!physical) return fail(physical.error());
  Result<std::optional<settings::Journal>> found = read_journal(folder);
  if (!found) return fail(found.error());
  std::optional<settings::Journal> journal = std::move(*found);
  if (journal && !may_take_over(*journal, service, *physical, profile)) return fail(std::string(kOtherSettingsText));
  if (!journal) {
    Result<settings::Journal> started =
        backup_hosts_first_run(folder, uid, profile, service, physical->gateway, physical->interface);
    if (!started) return fail(started.error());
    journal = std::move(*started);
  }
  // Phase and flag are stored before the first route change and before the long wait, so a journal
  // found later shows how far this got and that Cisco has to stay up.
  journal->phase = settings::phase::kAwaitingAmnezia;
  journal->preserve_cisco_on_failure = true;
  if (Result<void> written = write_journal(folder, *journal); !written) return written;
  if (Result<void> scoped = add_scoped_default_route(folder, *journal); !scoped) return scoped;

  Result<VpnHostMap> vpn_hosts = resolve_vpn_hosts(profile, ports);
  if (!vpn_hosts) return fail(vpn_hosts.error());
  Result<std::string> status_text = network::nc_status(service.id);
  if (!status_text) return fail(status_text.error());
  Result<std::string> connected_server = ports.connected_server_ipv4(*status_text);
  if (!connected_server) return fail(connected_server.error());
  // The server in use need not be among the addresses the names resolve to now, so it is added as
  // well. The set drops repeats: connected to A while the names give A and B makes two routes, not
  // three.
  std::set<std::string> gateways{*connected_server};
  for (const auto& [name, addresses] : *vpn_hosts) gateways.insert(addresses.begin(), addresses.end());
  // Done before AmneziaVPN is opened: a host route is more specific than a default route, so
  // Cisco's own traffic keeps its path when the tunnel takes over the default.
  for (const std::string& gateway : gateways) {
    if (Result<void> pinned = pin_server_host_route(folder, *journal, gateway); !pinned) return pinned;
  }
  if (Result<void> written = write_managed_hosts(folder, *journal, *vpn_hosts, {}); !written) return written;
  if (Result<void> flushed = flush_pending_hosts_cache(folder, *journal); !flushed) return flushed;
  // Asked again because name lookups and system changes have passed since the check in
  // join_cisco_session, and the DNS servers read next come from the live connection.
  if (Result<void> connected = require_cisco_connected(service.id); !connected) return connected;
  Result<std::vector<std::string>> dns_servers = network::read_cisco_dns_servers(service.id);
  if (!dns_servers) return fail(dns_servers.error());

  // Runs in the user's session because the helper itself is privileged and outside it. Success
  // here only means that the command worked; the tunnel is waited for below.
  if (Result<std::string> opened = run_in_user_session(uid, tools::kOpen, {"-a", "AmneziaVPN"}); !opened) {
    return fail(std::move(opened.error())
                    .context("Не удалось открыть AmneziaVPN. Откройте приложение и повторите совместный режим"));
  }
  // `wait` holds a plain pointer to this object, so it is declared first and outlives it.
  JournaledAmneziaPf pf(folder, *journal);
  network::AmneziaWait wait{.time_limit = std::chrono::seconds(profile.connection_timeout_seconds),
                            .cisco_service_id = service.id,
                            .vpn_server_addresses = gateways,
                            .corporate_dns_servers = *dns_servers,
                            .pf = &pf,
                            .reasserting_until = std::nullopt,
                            .last_pf_error = std::nullopt};
  // `wait` is passed as a variable and not as a temporary because its `last_pf_error` is read
  // afterwards to explain a failed wait.
  Result<std::string> amnezia = network::wait_for_amnezia(wait);
  if (!amnezia) return fail(amnezia_wait_error(amnezia.error(), wait.last_pf_error));

  // Created only now because the tunnel's interface name is known only after the wait. As a local
  // it ends on every return, so the watcher is gone before join_cisco_session rolls back.
  std::optional<WatchedContext> watched;
  if (Result<void> entered = enter_watched_context(watched, *amnezia, service.id); !entered) return entered;
  if (Result<void> confirmed = ports.wait_direct_zones_confirmed(); !confirmed) return confirmed;
  // Cisco has to be connected already in this mode, so its loss is watched from here, before the
  // routes are applied.
  watched->watch_cisco()->store(true);
  if (Result<void> routes = apply_together_routes(folder, *journal, *vpn_hosts, *amnezia, watched->watch_cisco(), ports);
      !routes) {
    return routes;
  }
  if (Result<void> refreshed = connectivity::refresh_dns_after_change(baseline); !refreshed) return refreshed;
  if (Result<void> checked = control::check_operation(); !checked) return checked;
  if (Result<void> finished = finish_active(folder, *journal); !finished) return finished;
  print_success(kJoinVerifiedText, service, *amnezia);
  return {};
}

Error amnezia_wait_error(const Error& wait_error, const std::optional<std::string>& last_pf_error) {
  return wait_error.context(last_pf_error ? *last_pf_error : std::string("Не удалось дождаться подключения Amnezia"));
}

void register_joint_modes(JointPorts ports) {
  // Both handlers outlive this call, so each holds a share of one read-only copy of the ports.
  auto shared = std::make_shared<const JointPorts>(std::move(ports));
  operation::register_helper_mode("on", [shared](const operation::HelperInvocation& invocation) -> Result<void> {
    Result<config::Config> profile = operation::require_switch_profile(invocation);
    if (!profile) return fail(profile.error());
    return switch_together(invocation.uid, *profile, false, *shared);
  });
  operation::register_helper_mode("join", [shared](const operation::HelperInvocation& invocation) -> Result<void> {
    Result<config::Config> profile = operation::require_switch_profile(invocation);
    if (!profile) return fail(profile.error());
    return join_cisco_session(invocation.uid, *profile, *shared);
  });
}

}  // namespace brivel::transaction
