/*
 * Keeps host routes that send single IPv4 addresses through a given gateway and interface, with a
 * journal on disk as the proof of which routes are the service's own. A sync loads the journal,
 * takes one snapshot of the route table, parses it with its own rows hidden, removes what no
 * longer fits and then adds what is missing. An entry is saved before its route is added and
 * dropped only after its route is deleted. An interrupted run can thus leave an entry without a
 * route, but not a new route without an entry.
 */
#include "domain_routing/service/direct_host_routes.h"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "control/tool_runner.h"
#include "core/json.h"
#include "domain_routing/engine/engine_config.h"
#include "domain_routing/routing_folder.h"
#include "domain_routing/service/route_rows.h"
#include "domain_routing/service/routing_journal.h"
#include "network/route.h"
#include "network/text_lines.h"
#include "platform/files.h"
#include "platform/tools.h"

namespace brivel::domain_routing::service {
namespace {

using settings::Ipv4Address;
using settings::ScopedRoute;

Result<void> save(const std::filesystem::path& path, const DirectHostJournal& journal) {
  return write_journal(path, serialize_direct_host_journal(journal));
}

// The table's rows grouped by destination, so that looking up every journaled address costs one
// pass over the table instead of one per address. A lookup reads the header and that address's
// rows only, which is all the table reader looks at, so its answers are the same.
class RouteRowIndex {
 public:
  explicit RouteRowIndex(std::string_view table) : table_(table) {
    const std::vector<std::string_view> lines = network::text_lines(table);
    auto line = std::find_if(lines.begin(), lines.end(), [](std::string_view l) {
      return l.size() > 10 && l.starts_with("Destination") && l.find("Netif") != std::string_view::npos;
    });
    if (line == lines.end()) return;
    header_ = *line;
    for (++line; line != lines.end(); ++line) {
      const std::vector<std::string_view> fields = network::split_words(*line);
      if (fields.empty()) continue;
      std::string_view destination = fields[0];
      if (destination.ends_with("/32")) destination.remove_suffix(3);
      rows_[destination].push_back(*line);
    }
  }

  Result<std::optional<network::RouteInfo>> lookup(const std::string& address) {
    if (!header_) return network::find_route_in_table(table_, address, std::nullopt);
    std::string table(*header_);
    if (auto rows = rows_.find(address); rows != rows_.end()) {
      for (std::string_view row : rows->second) (table += '\n') += row;
    }
    return network::find_route_in_table(table, address, std::nullopt);
  }

 private:
  std::string_view table_;
  std::optional<std::string_view> header_;
  std::map<std::string_view, std::vector<std::string_view>, std::less<>> rows_;
};

// The table without the rows of host routes that the journal proves the service's own, so that
// they do not count as another route claiming their address.
Result<std::string> hide_own_host_routes(std::string_view table, RouteRowIndex& index,
                                         const DirectHostJournal& journal) {
  std::string kept;
  bool first = true;
  for (std::string_view line : network::text_lines(table)) {
    const std::vector<std::string_view> fields = network::split_words(line);
    bool own = false;
    if (fields.size() >= 3) {
      std::string_view destination = fields[0];
      if (destination.ends_with("/32")) destination.remove_suffix(3);
      std::optional<Ipv4Address> address = Ipv4Address::parse(destination);
      auto entry = address ? journal.find(*address) : journal.end();
      if (entry != journal.end()) {
        Result<std::optional<network::RouteInfo>> row = index.lookup(address->text());
        if (!row) return fail(row.error());
        own = *row && is_direct_host_route(**row, entry->second) && fields[1] == entry->second.gateway &&
              fields[2].find('H') != std::string_view::npos && fields[2].find('I') == std::string_view::npos;
      }
    }
    if (own) continue;
    // A flag is used because a blank first line leaves `kept` empty; testing `kept.empty()` would
    // then lose its line break.
    if (!first) kept += '\n';
    kept += line;
    first = false;
  }
  return kept;
}

}  // namespace

std::string serialize_direct_host_journal(const DirectHostJournal& journal) {
  std::string out;
  json::Writer writer(out, json::Style::Compact);
  writer.begin_object();
  for (const auto& [address, route] : journal) {
    writer.key(address.text());
    json::write(writer, route);
  }
  writer.end_object();
  return out;
}

// One bad key fails the whole journal, so a sync stops before it touches a route. The limit of 15
// characters is the longest dotted address, 255.255.255.255.
Result<DirectHostJournal> parse_direct_host_journal(std::string_view bytes) {
  Result<std::map<std::string, ScopedRoute>> entries = json::read_record<std::map<std::string, ScopedRoute>>(bytes);
  if (!entries) return fail(entries.error());
  DirectHostJournal journal;
  for (auto& [key, route] : *entries) {
    std::optional<Ipv4Address> address = key.size() <= 15 ? Ipv4Address::parse(key) : std::nullopt;
    if (!address) return fail(fmt::format("Некорректный адрес «{}» в журнале прямых маршрутов", key));
    journal.emplace(*address, std::move(route));
  }
  return journal;
}

bool is_engine_host_route(const network::RouteInfo& route, std::string_view address) {
  // The tunnel constant may carry a prefix length, which a route's gateway does not show, so
  // everything from the slash on is cut off before comparing.
  const std::string_view tun_address = engine::kTunAddress.substr(0, engine::kTunAddress.find('/'));
  const auto has = [&](std::string_view flag) { return std::find(route.flags.begin(), route.flags.end(), flag) != route.flags.end(); };
  return route.destination == address && route.interface == engine::kTunInterface && route.gateway &&
         *route.gateway == tun_address && has("HOST") && !has("IFSCOPE") &&
         !has("REJECT") && !has("BLACKHOLE");
}

bool is_direct_host_route(const network::RouteInfo& route, const ScopedRoute& entry) {
  // The flags must match exactly and in this order; one more, such as IFSCOPE, makes the route
  // someone else's. The destination is not compared, so the caller must have looked the route up
  // by the entry's address.
  static const std::vector<std::string> kOwnFlags = {"GATEWAY", "HOST", "STATIC"};
  return route.interface == entry.interface && route.gateway && *route.gateway == entry.gateway &&
         route.flags == kOwnFlags;
}

Result<void> sync_direct_host_routes(const std::set<Ipv4Address>& wanted, std::string_view gateway,
                                     std::string_view interface, std::optional<std::string_view> ignored_interface) {
  const std::filesystem::path path = routing_file_on_disk(kDirectIpsFile);
  Result<bool> exists = entry_exists(path);
  if (!exists) return fail(exists.error());
  DirectHostJournal journal;
  // A missing file counts as an empty journal, but one that cannot be read or parsed ends the
  // sync, since without it nothing proves which routes are the service's own.
  if (*exists) {
    Result<std::string> bytes = platform::read_regular_file(path);
    if (!bytes) return fail(bytes.error());
    Result<DirectHostJournal> parsed = parse_direct_host_journal(*bytes);
    if (!parsed) return fail(parsed.error());
    journal = std::move(*parsed);
  }
  if (wanted.empty() && journal.empty()) return {};

  Result<std::string> table = read_ipv4_route_table();
  if (!table) return fail(table.error());
  // Built from the full table, not the filtered one, because the removal loop must still find the
  // service's own rows.
  RouteRowIndex index(*table);
  Result<std::string> filtered = hide_own_host_routes(*table, index, journal);
  if (!filtered) return fail(filtered.error());
  std::set<Ipv4Address> candidates = wanted;
  if (Result<void> parsed = parse_ipv4_routes(candidates, *filtered, ignored_interface); !parsed) {
    return fail(parsed.error());
  }

  // Removal first, ascending: keep only the entries still wanted through the same path.
  for (auto entry = journal.begin(); entry != journal.end();) {
    const std::string address = entry->first.text();
    Result<std::optional<network::RouteInfo>> row = index.lookup(address);
    if (!row) return fail(row.error());
    const bool own = *row && is_direct_host_route(**row, entry->second);
    if (own && candidates.contains(entry->first) && entry->second.gateway == gateway &&
        entry->second.interface == interface) {
      ++entry;
      continue;
    }
    if (own) {
      Result<std::string> deleted =
          network::run_route({"-n", "delete", "-host", address, entry->second.gateway});
      if (!deleted) return fail(deleted.error());
    }
    entry = journal.erase(entry);
    if (Result<void> written = save(path, journal); !written) return fail(written.error());
  }

  for (const Ipv4Address& candidate : candidates) {
    if (journal.contains(candidate)) continue;
    const std::string address = candidate.text();
    // Asks for the current route, since the snapshot was taken before the removals above.
    Result<network::RouteInfo> current = network::route_to(address);
    if (!current) return fail(current.error());
    if (is_engine_host_route(*current, address)) continue;
    Result<network::HostRouteDecision> decision =
        network::check_existing_host_route(*current, address, gateway, interface);
    if (!decision) return fail(decision.error());
    // The existing route already serves and is not journaled, so a later sync will not delete it
    // as its own.
    if (*decision == network::HostRouteDecision::Keep) continue;

    const ScopedRoute entry{std::string(gateway), std::string(interface)};
    journal.emplace(candidate, entry);
    if (Result<void> written = save(path, journal); !written) return fail(written.error());
    Result<std::string> added = network::run_route({"-n", "add", "-host", address, entry.gateway});
    if (!added) {
      if (added.error().chain().find("File exists") != std::string::npos) {
        // Someone else's identical route: never ours to journal.
        journal.erase(candidate);
        if (Result<void> written = save(path, journal); !written) return fail(written.error());
      }
      // After any other failure the entry stays, because it is not certain whether the route
      // exists. The next sync compares it with the table and deletes the route only on a match.
      return fail(added.error());
    }
    Result<network::RouteInfo> confirmed = network::route_to(address);
    if (!confirmed) return fail(confirmed.error());
    if (!is_direct_host_route(*confirmed, entry)) return fail(fmt::format("Маршрут к {} не подтверждён", address));
  }

  if (journal.empty()) return remove_file_if_exists(path);
  return {};
}

Result<void> remove_direct_host_routes() {
  Result<bool> exists = entry_exists(routing_file_on_disk(kDirectIpsFile));
  if (!exists) return fail(exists.error());
  if (!*exists) return {};
  // With nothing wanted, the empty gateway and interface match no real entry, so each one is
  // removed and the emptied journal's file goes last.
  return sync_direct_host_routes({}, "", "", std::nullopt);
}

}  // namespace brivel::domain_routing::service
