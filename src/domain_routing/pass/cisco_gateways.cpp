/*
 * Prepares the Mac for a corporate VPN connection next to the routing engine: host routes and
 * packet-filter entries for the login gateways, managed hosts lines, and the DNS override of the
 * VPN service. Changes go through a per-user journal under an operation lock, and the journal is
 * written before the changes it covers. A journal that no longer matches the profile, network or
 * service is rolled back before new work starts. One entry point does the full preparation for a
 * pass; the other only takes away the DNS override once the connection is up. Both stop at the
 * first error and leave the journal for a later call.
 */
#include "domain_routing/pass/cisco_gateways.h"

#include <fmt/format.h>

#include "control/tool_runner.h"
#include "network/amnezia_tunnel.h"
#include "network/cisco_service.h"
#include "network/dynamic_store.h"
#include "network/route.h"
#include "network/text_lines.h"
#include "platform/tools.h"
#include "settings/model/journal.h"
#include "transaction/cisco_connection.h"
#include "transaction/cisco_dns.h"
#include "transaction/host_routes.h"
#include "transaction/hosts_file.h"
#include "transaction/journal_store.h"
#include "transaction/operation_lock.h"
#include "transaction/pf_tables.h"
#include "transaction/rollback.h"

namespace brivel::domain_routing::pass {
namespace {

constexpr std::string_view kProfileMismatch = "Выбранный профиль Cisco не совпадает с подключённым";
constexpr std::string_view kNetworkMoved = "Сеть изменилась во время подготовки шлюзов Cisco";

Result<std::string> service_status_text(std::string_view id) {
  Result<control::ToolOutput> run =
      control::run_tool(tools::kScutil, {"--nc", "status", std::string(id)}, control::kDefaultToolLimit);
  if (!run) return fail(run.error());
  return control::tool_output_text(tools::kScutil, *run);
}

// A journal may be continued only when its phase is one of these three and the profile, gateway,
// interface and service are all unchanged. A move to another network, for example, changes the
// gateway, and the routes made for the old one must be undone first.
bool journal_kept(const settings::Journal& journal, const GatewayInputs& in, const settings::Service& service) {
  const bool phase_ok = journal.phase == settings::phase::kActive || journal.phase == settings::phase::kAutomatic ||
                        journal.phase == settings::phase::kCorporateDns;
  return phase_ok && journal.config == in.profile && journal.gateway == in.gateway &&
         journal.interface == in.interface && journal.service.id == service.id;
}

// Step 19: nothing may have moved under the call.
Result<void> verify_unmoved(const settings::Journal& journal, const GatewayInputs& in) {
  // Reads everything afresh, because the steps before it worked from values taken at the start. A
  // difference fails the call without undoing anything; the next call finds the journal and
  // decides whether it still fits.
  Result<network::DefaultGateway> route = network::default_gateway();
  if (!route) return fail(route.error());
  if (route->gateway != journal.gateway || route->interface != journal.interface) return fail(std::string(kNetworkMoved));
  Result<std::optional<std::string>> tunnel = network::amnezia_interface();
  if (!tunnel) return fail(tunnel.error());
  if (*tunnel != in.amnezia_interface) return fail(std::string(kNetworkMoved));
  Result<std::string> hosts = transaction::read_etc_hosts();
  if (!hosts) return fail(hosts.error());
  // Compares the whole file with what the journal says was written, so an edit by another program
  // anywhere in it counts as a change.
  if (*hosts != journal.hosts_after) return fail("/etc/hosts изменился во время подготовки шлюзов Cisco");
  return {};
}

Result<void> pin_addresses(const std::filesystem::path& folder, settings::Journal& journal, const GatewayInputs& in,
                           const std::set<std::string>& wanted, const std::set<std::string>& gateways,
                           bool tables) {
  // One snapshot serves all addresses. Pins made in the loop do not show in it, which does no harm
  // because `wanted` holds each address once.
  Result<std::string> table = control::run_tool_text(tools::kNetstat, {"-rn", "-f", "inet"});
  if (!table) return fail(table.error());
  for (const std::string& address : wanted) {
    Result<std::optional<network::RouteInfo>> row = network::find_route_in_table(*table, address, std::nullopt);
    if (!row) return fail(row.error());
    // No row means the route has to be pinned. An existing row is judged first: it may already
    // serve, need pinning, or be a conflict that ends the call.
    bool pin = !row->has_value();
    if (!pin) {
      Result<network::HostRouteDecision> decision =
          network::check_existing_host_route(**row, address, in.gateway, in.interface);
      if (!decision) return fail(decision.error());
      pin = *decision == network::HostRouteDecision::Pin;
    }
    if (pin) {
      if (Result<void> pinned = transaction::pin_server_host_route(folder, journal, address); !pinned) return pinned;
    }
    // The packet filter gets only the login gateways; the tunnel's own servers, also in `wanted`,
    // get a route and no table entry.
    if (tables && gateways.contains(address)) {
      Result<void> added = transaction::add_pf_table_entry(folder, journal, transaction::kAllowNetsAnchor,
                                                           transaction::kAllowNetsTable, address);
      if (!added) return added;
    }
  }
  return {};
}

// The user's switch journal under its operation lock, held as long as the value lives.
struct LockedJournal {
  std::filesystem::path folder;
  transaction::OperationLock lock;
  std::optional<settings::Journal> journal;
};

Result<LockedJournal> open_locked_journal(uid_t uid) {
  Result<std::filesystem::path> folder = transaction::journal_dir(uid);
  if (!folder) return fail(folder.error());
  // The lock comes before the read, so that no other holder of it can change the journal between
  // reading and use. A missing journal is an empty value and not an error.
  Result<transaction::OperationLock> lock = transaction::acquire_operation_lock(*folder);
  if (!lock) return fail(lock.error());
  Result<std::optional<settings::Journal>> read = transaction::read_journal(*folder);
  if (!read) return fail(read.error());
  return LockedJournal{std::move(*folder), std::move(*lock), std::move(*read)};
}

}  // namespace

// The order of steps carries the correctness: find the service, take the lock, settle the old
// journal, learn the gateways, write the new journal, add what is needed, remove what is not,
// verify, and only then touch the DNS override.
Result<void> prepare_cisco_gateways(const GatewayInputs& in, LoginTracker& tracker) {
  // Step 1: the effective corporate record.
  std::optional<CorporateDns> effective;
  // The error is not checked here because its weight depends on the case below.
  Result<std::optional<settings::Service>> found = network::find_cisco_service(in.profile);
  std::optional<settings::Service> service;
  // Without a corporate record a failed lookup is an error, but finding no service is fine. With a
  // discovered record both are tolerated. With a configured one both are errors, and only this
  // case sets `effective`, which later permits removing the DNS override.
  if (!in.corporate) {
    if (!found) return fail(found.error());
    service = *found;
  } else if (in.corporate->discovered) {
    if (found) service = *found;
  } else {
    if (!found) return fail(found.error());
    if (!*found) return fail("Выберите активное подключение Cisco в профиле");
    service = *found;
    effective = in.corporate;
  }
  // With no service there is nothing to prepare, so remembered logins are cleared and a journal
  // left from earlier is recovered. This path returns before the lock is taken below.
  if (!service) {
    reset_login_preparation(tracker);
    return transaction::recover_switch_journal(in.uid);
  }

  // This text is used for the interface check, the gateway refresh and the connection state near
  // the end, so all three judge the same moment.
  Result<std::string> status = service_status_text(service->id);
  if (!status) return fail(status.error());
  // The status must name the record's interface, or the selected profile is not the connected one.
  // The server address is only checked for being readable; its value is not used here.
  if (effective) {
    std::optional<std::string_view> name = network::find_field_value(*status, "InterfaceName");
    if (!name || *name != effective->interface) return fail(std::string(kProfileMismatch));
    if (Result<std::string> server = connected_server_ipv4(*status); !server) return fail(server.error());
  }

  Result<LockedJournal> locked = open_locked_journal(in.uid);
  if (!locked) return fail(locked.error());
  // References into `locked`, whose lock is held until the function returns.
  const std::filesystem::path& folder = locked->folder;
  std::optional<settings::Journal>& journal = locked->journal;

  if (journal) {
    if (journal_kept(*journal, in, *service)) {
      // Must come before the refresh below, so that the refresh starts from the mappings the
      // journal already holds.
      seed_login_mappings(tracker, journal->login_mappings, in.profile.vpn_hosts);
    } else {
      if (Result<void> undone = transaction::rollback_journal(folder, *journal, false, false); !undone) return undone;
      reset_login_preparation(tracker);
      // Emptying it makes the code below start a new journal for the current network and service.
      journal.reset();
    }
  }

  // The steady clock keeps the tracker's timing independent of changes to the system time.
  Result<std::set<std::string>> gateways =
      refresh_login_preparation(tracker, in.profile.vpn_hosts, *status, std::chrono::steady_clock::now());
  if (!gateways) return fail(gateways.error());

  // No corporate record and no gateway addresses: there is nothing to hold in place, so an
  // existing journal is undone and none is created.
  if (!in.corporate && gateways->empty()) {
    if (!journal) return {};
    return transaction::rollback_journal(folder, *journal, false, false);
  }

  // The journal is on disk before the first route, table or hosts change, so an interrupted call
  // leaves a record to roll back from.
  if (!journal) {
    Result<settings::Journal> started =
        transaction::backup_hosts_first_run(folder, in.uid, in.profile, *service, in.gateway, in.interface);
    if (!started) return fail(started.error());
    journal = std::move(*started);
    journal->phase = settings::phase::kAutomatic;
    journal->preserve_cisco_on_failure = true;
    if (Result<void> written = transaction::write_journal(folder, *journal); !written) return written;
  }

  // Stays false without a tunnel interface, and then no table entries are added here; the same
  // flag goes into the keep rule for pruning.
  bool tables = false;
  if (in.amnezia_interface) {
    Result<bool> usable = transaction::read_amnezia_pf_tables();
    if (!usable) return fail(usable.error());
    tables = *usable;
  }

  // Only a continued journal can get here in another phase, such as kCorporateDns; a new one was
  // set to kAutomatic above.
  if (journal->phase != settings::phase::kAutomatic) {
    journal->phase = settings::phase::kAutomatic;
    journal->preserve_cisco_on_failure = true;
    if (Result<void> written = transaction::write_journal(folder, *journal); !written) return written;
  }

  // The same set decides what is pinned and later what survives pruning, so an address missing
  // from it loses its journaled route in this call.
  std::set<std::string> wanted = in.amnezia_servers;
  wanted.insert(gateways->begin(), gateways->end());
  if (Result<void> pinned = pin_addresses(folder, *journal, in, wanted, *gateways, tables); !pinned) return pinned;

  // The mappings are saved before the hosts file is written from them, and only when they changed,
  // which spares a write on a steady pass.
  if (journal->login_mappings != tracker.mappings) {
    journal->login_mappings = tracker.mappings;
    if (Result<void> written = transaction::write_journal(folder, *journal); !written) return written;
  }
  if (Result<void> hosts = transaction::write_managed_hosts(folder, *journal, tracker.mappings, {}); !hosts) {
    return hosts;
  }
  if (Result<void> flushed = transaction::flush_pending_hosts_cache(folder, *journal); !flushed) return flushed;
  // Removal follows the pinning above, so an address that is still needed is never without its
  // route in between.
  if (Result<void> pruned = transaction::prune_host_routes(folder, *journal, wanted); !pruned) return pruned;
  transaction::PfKeepRule keep{tables, *gateways, in.corporate ? in.corporate->servers : std::vector<std::string>{}};
  if (Result<void> pruned = transaction::prune_pf_entries(folder, *journal, keep); !pruned) return pruned;

  // Placed after the route, table and hosts changes and before the DNS steps, so that those are
  // not taken on a network that has moved.
  if (Result<void> steady = verify_unmoved(*journal, in); !steady) return steady;

  // Covers both no record and a discovered one. The override is put back only when the status says
  // Disconnected; in any other state it is left as it is.
  if (!effective) {
    Result<network::CiscoStatus> state = network::parse_nc_status(*status);
    if (!state) return fail(state.error());
    if (*state == network::CiscoStatus::Disconnected) {
      if (Result<void> restored = transaction::restore_cisco_dns_override(folder, *journal); !restored) {
        return restored;
      }
    }
    // Past this point a corporate record exists, which the loop below relies on.
    if (!in.corporate) return {};
  }

  for (const std::string& server : in.corporate->servers) {
    Result<network::RouteInfo> route = network::route_get(server);
    // A failed lookup counts the same as a route through another interface. The DNS server enters
    // the filter table only after its route is confirmed.
    if (!route || route->interface != in.corporate->interface) {
      return fail("Маршрут к корпоративному DNS не подтверждён");
    }
    if (tables) {
      Result<void> added = transaction::add_pf_table_entry(folder, *journal, transaction::kBlockDnsAnchor,
                                                           transaction::kDnsAddressTable, server);
      if (!added) return added;
    }
  }
  // Reached only when every server's route was confirmed. A discovered record ends without
  // removing the override.
  if (effective) return transaction::remove_cisco_dns_override(folder, *journal, effective->servers);
  return {};
}

Result<void> release_corporate_dns_override(uid_t uid, const config::Config& profile, std::string_view interface,
                                            const std::vector<std::string>& corporate_servers) {
  Result<std::optional<settings::Service>> found = network::find_cisco_service(profile);
  if (!found) return fail(found.error());
  if (!*found) {
    return fail("Подключение AnyConnect не найдено. Добавьте профиль в клиенте Cisco и выберите режим снова");
  }
  const settings::Service& service = **found;
  // The connection must be up, and on the expected interface, before the lock is taken or a
  // journal touched.
  if (Result<void> up = transaction::require_cisco_connected(service.id); !up) return up;
  Result<std::string> status = network::nc_status(service.id);
  if (!status) return fail(status.error());
  std::optional<std::string_view> name = network::find_field_value(*status, "InterfaceName");
  if (!name || *name != interface) return fail(std::string(kProfileMismatch));

  Result<LockedJournal> locked = open_locked_journal(uid);
  if (!locked) return fail(locked.error());
  const std::filesystem::path& folder = locked->folder;
  std::optional<settings::Journal>& journal = locked->journal;

  // A journal of another service is undone and dropped, so a new one may follow. One of the same
  // service in another phase is rolled back but stays in use below, and one already in
  // kCorporateDns simply continues.
  if (journal && journal->service.id != service.id) {
    if (Result<void> undone = transaction::rollback_journal(folder, *journal, false, false); !undone) return undone;
    journal.reset();
  } else if (journal && journal->phase != settings::phase::kCorporateDns) {
    if (Result<void> undone = transaction::rollback_journal(folder, *journal, false, true); !undone) return undone;
  }

  // Without a journal, nothing is written unless there is an override to remove: no stored DNS
  // setup, no servers in it, or the same servers in the same order as the corporate ones all end
  // the call with success.
  if (!journal) {
    Result<std::optional<plist::Value>> setup = network::copy_store_value(transaction::setup_dns_key(service.id));
    if (!setup) return fail(setup.error());
    if (!*setup) return {};
    const std::vector<std::string> servers = network::string_array_field(*setup, "ServerAddresses");
    if (servers.empty() || servers == corporate_servers) return {};
    Result<network::DefaultGateway> route = network::default_gateway();
    if (!route) return fail(route.error());
    Result<settings::Journal> started =
        transaction::backup_hosts_first_run(folder, uid, profile, service, route->gateway, route->interface);
    if (!started) return fail(started.error());
    journal = std::move(*started);
    // Phase and flag are set and written before the override is removed, so the original setting
    // can still be found after an interruption.
    journal->phase = settings::phase::kCorporateDns;
    journal->preserve_cisco_on_failure = true;
    if (Result<void> written = transaction::write_journal(folder, *journal); !written) return written;
  }

  // A continued journal may carry an older profile or network. It is brought up to date in place
  // and written only if something differs.
  Result<network::DefaultGateway> route = network::default_gateway();
  if (!route) return fail(route.error());
  if (journal->config != profile || journal->gateway != route->gateway || journal->interface != route->interface) {
    journal->config = profile;
    journal->gateway = route->gateway;
    journal->interface = route->interface;
    if (Result<void> written = transaction::write_journal(folder, *journal); !written) return written;
  }
  if (Result<void> removed = transaction::remove_cisco_dns_override(folder, *journal, corporate_servers); !removed) {
    return removed;
  }
  // If the removal step left no override recorded as removed, there is nothing to put back later
  // and the journal is finished. Otherwise it stays on disk.
  if (!journal->dns_removed) return transaction::finish_journal(folder, *journal);
  return {};
}

}  // namespace brivel::domain_routing::pass
