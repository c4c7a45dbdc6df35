/*
 * Changes the routing table by running the route tool and judges the outcome by reading the table
 * or the route again. An addition looks first, records the route in the journal, runs the command
 * and then confirms it, so an interrupted run leaves a record for rollback. A removal compares the
 * live row with the journal, deletes it and only then drops the record. Work on several addresses
 * shares a RemovalPass, which gathers failures without stopping the others.
 */
#include "transaction/host_routes.h"

#include <algorithm>

#include <fmt/core.h>

#include "control/operation_context.h"
#include "control/tool_runner.h"
#include "core/text.h"
#include "network/ipv4.h"
#include "platform/tools.h"
#include "transaction/journal_store.h"

namespace brivel::transaction {
namespace {

using network::HostRouteDecision;
using network::RouteInfo;

// The system's text for EEXIST. In the error of an add it means that the table already held such a
// route.
constexpr std::string_view kFileExists = "File exists";

// Drops the tool's output: callers need only the error, and read the table when they need proof.
Result<void> run_route(std::vector<std::string> args) {
  Result<std::string> output = network::run_route(args);
  if (!output) return fail(output.error());
  return {};
}

// Asked both before and after an add. Keep means that the address already goes the journal's way,
// Pin that it still needs a host route.
Result<HostRouteDecision> check_route_now(const settings::Journal& journal, std::string_view address) {
  Result<RouteInfo> route = network::route_to(address);
  if (!route) return fail(route.error());
  return network::check_existing_host_route(*route, address, journal.gateway, journal.interface);
}

// A failure means the lookup did not work, while an empty optional means there is no such row.
// Callers must keep the two apart, because a missing row lets them drop a journal record.
Result<std::optional<RouteInfo>> find_row(std::string_view destination, std::optional<std::string_view> interface) {
  Result<std::string> table = read_route_table();
  if (!table) return fail(table.error());
  return network::find_route_in_table(*table, destination, interface);
}

// For use once the route is known to be gone or not ours; after this a rollback has no reason to
// look for it.
Result<void> forget_scoped_default(const std::filesystem::path& folder, settings::Journal& journal) {
  journal.scoped_default_added = false;
  return write_journal(folder, journal);
}

}  // namespace

Result<void> require_ipv4_argument(std::string_view address) {
  if (!text::parse_ipv4(address)) {
    return fail(Error::message(std::string(network::kIpv4SyntaxError)).context("Адрес не является IPv4-адресом"));
  }
  return {};
}

Result<std::string> read_route_table() { return control::run_tool_text(tools::kNetstat, {"-rn", "-f", "inet"}); }

std::optional<Error> RemovalPass::error() const {
  if (journal_error) return journal_error;
  if (failures.empty()) return std::nullopt;
  std::string joined;
  for (const std::string& failure : failures) {
    // The separator goes before each failure but the first, so "a" and "b" become "a", a line
    // feed, "b", with none at the end.
    if (!joined.empty()) joined.push_back('\n');
    joined.append(failure);
  }
  return Error::message(std::move(joined));
}

Result<void> pin_server_host_route(const std::filesystem::path& folder, settings::Journal& journal,
                                   std::string_view address) {
  if (Result<void> valid = require_ipv4_argument(address); !valid) return valid;
  Result<HostRouteDecision> decision = check_route_now(journal, address);
  if (!decision) return fail(decision.error());
  if (*decision == HostRouteDecision::Keep) return {};

  const std::string host(address);
  // An address journaled earlier may have its route in place from an interrupted attempt. "File
  // exists" then does not prove that the route is foreign, so the record has to stay.
  const bool journaled_before = std::find(journal.routes.begin(), journal.routes.end(), host) != journal.routes.end();
  if (!journaled_before) {
    journal.routes.push_back(host);
    journal.route_flags[host] = kOwnHostRouteFlags;
    // Saved before the command: if the process ends between the two, rollback still knows which
    // address to look at.
    if (Result<void> written = write_journal(folder, journal); !written) return written;
  }

  Result<void> added = run_route({"-n", "add", "-host", host, journal.gateway});
  if (!added) {
    // Any other error also keeps the record, since it does not show that someone else owns the
    // route.
    if (journaled_before || added.error().display().find(kFileExists) == std::string::npos) return added;
    // The route was there before us: it is not ours to remove later.
    std::erase(journal.routes, host);
    journal.route_flags.erase(host);
    if (Result<void> written = write_journal(folder, journal); !written) return written;
    // The route that was already there may lead the right way. That is success without ownership;
    // otherwise the error of the add itself is returned.
    Result<HostRouteDecision> again = check_route_now(journal, address);
    if (!again) return fail(again.error());
    if (*again == HostRouteDecision::Keep) return {};
    return added;
  }
  Result<HostRouteDecision> again = check_route_now(journal, address);
  if (!again) return fail(again.error());
  // The address stays journaled here, so a later removal still checks for it.
  if (*again == HostRouteDecision::Pin) {
    return fail(fmt::format("Не удалось закрепить прямой маршрут к VPN-серверу {}. Повторите совместный режим", host));
  }
  return {};
}

Result<void> add_scoped_default_route(const std::filesystem::path& folder, settings::Journal& journal) {
  Result<std::optional<RouteInfo>> row = find_row("default", journal.interface);
  if (!row) return fail(row.error());
  // A row found before the add is not recorded by this call. With the right gateway it serves as
  // it is; with another one nothing is changed.
  if (*row) {
    if (route_gateway_differs(journal.gateway, **row)) return fail("Маршрут интерфейса занят другим шлюзом. Он не изменён");
    return {};
  }
  journal.scoped_default_added = true;
  if (Result<void> written = write_journal(folder, journal); !written) return written;
  Result<void> added = run_route({"-n", "add", "-net", "default", journal.gateway, "-ifscope", journal.interface});
  if (!added) {
    // Only "File exists" shows that the route is not ours, so only then is the flag cleared. The
    // error is returned in both cases, unlike for a host route, where a fitting route turns it
    // into success.
    if (added.error().chain().find(kFileExists) == std::string::npos) return added;
    if (Result<void> written = forget_scoped_default(folder, journal); !written) return written;
    return added;
  }
  // The command's success is not taken as proof: the row must be in the table with the journal's
  // gateway.
  row = find_row("default", journal.interface);
  if (!row) return fail(row.error());
  if (!*row || route_gateway_differs(journal.gateway, **row)) return fail("Не удалось подтвердить маршрут интерфейса");
  return {};
}

void remove_journaled_host_route(const std::filesystem::path& folder, settings::Journal& journal,
                                 const std::string& address, RemovalPass& pass) {
  auto failed = [&](const Error& error) { pass.failures.push_back(error.chain()); };
  // Checked for each address, before its row is read. When the check fails, the address is
  // recorded as a failure and stays journaled.
  if (Result<void> checked = control::check_operation(); !checked) return failed(checked.error());
  Result<std::optional<RouteInfo>> row = find_row(address, std::nullopt);
  if (!row) return failed(row.error());
  if (*row) {
    const RouteInfo& route = **row;
    const auto recorded = journal.route_flags.find(address);
    // The flags are compared as whole lists: with GATEWAY, HOST, STATIC recorded, a row that has
    // gained one more flag is no longer ours. Without recorded flags, the HOST flag, gateway and
    // interface decide.
    const bool ours = std::find(route.flags.begin(), route.flags.end(), "HOST") != route.flags.end() &&
                      route.gateway == journal.gateway && route.interface == journal.interface &&
                      (recorded == journal.route_flags.end() || recorded->second == route.flags);
    if (!ours) {
      return failed(Error::message(
          fmt::format("Маршрут {} изменён другой программой. Он не удалён; журнал сохранён", address)));
    }
    if (Result<void> deleted = run_route({"-n", "delete", "-host", address, journal.gateway}); !deleted) {
      return failed(deleted.error());
    }
  }
  // Reached after a delete and also when the row was already missing, since in both cases nothing
  // is left to undo.
  std::erase(journal.routes, address);
  journal.route_flags.erase(address);
  if (Result<void> written = write_journal(folder, journal); !written) pass.journal_error = written.error();
}

Result<void> prune_host_routes(const std::filesystem::path& folder, settings::Journal& journal,
                               const std::set<std::string>& wanted) {
  RemovalPass pass;
  // A copy, because each removal erases from journal.routes and would invalidate the iterators of
  // a loop over it.
  const std::vector<std::string> journaled = journal.routes;
  for (const std::string& address : journaled) {
    if (wanted.contains(address)) continue;
    remove_journaled_host_route(folder, journal, address, pass);
    // With the journal unwritable, further deletions could not be recorded.
    if (pass.journal_error) break;
  }
  if (std::optional<Error> error = pass.error()) return fail(std::move(*error));
  return {};
}

Result<void> remove_scoped_default_route(const std::filesystem::path& folder, settings::Journal& journal) {
  Result<std::optional<RouteInfo>> row = find_row("default", journal.interface);
  if (!row) return fail(row.error());
  // Already gone, so the record is dropped without running a command.
  if (!*row) return forget_scoped_default(folder, journal);
  if (route_gateway_differs(journal.gateway, **row)) {
    return fail("Маршрут интерфейса изменён другой программой. Он не удалён; журнал сохранён");
  }
  if (Result<void> deleted = run_route({"-n", "delete", "-net", "default", journal.gateway, "-ifscope", journal.interface});
      !deleted) {
    return deleted;
  }
  // The flag is cleared only after a second read shows no row. If the row is still there, the
  // record stays for another attempt.
  row = find_row("default", journal.interface);
  if (!row) return fail(row.error());
  if (!*row) return forget_scoped_default(folder, journal);
  return fail("Удаление маршрута интерфейса не подтверждено; журнал сохранён");
}

bool route_gateway_differs(std::string_view gateway, const RouteInfo& route) {
  return !route.gateway || *route.gateway != gateway;
}

bool routes_use_interface(const std::vector<std::string>& destinations, std::string_view interface) {
  return std::all_of(destinations.begin(), destinations.end(), [&](const std::string& destination) {
    Result<RouteInfo> route = network::route_get(destination);
    // A failed lookup counts as not using the interface, and the search ends at the first such
    // destination.
    return route && route->interface == interface;
  });
}

}  // namespace brivel::transaction
