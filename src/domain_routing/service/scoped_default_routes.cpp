/*
 * Takes journaled routes out of the table one at a time and shortens the journal after each, so
 * that an interrupted run resumes with the entries still listed. A failed table read or delete
 * returns at once, with the current entry still in the journal.
 */
#include "domain_routing/service/scoped_default_routes.h"

#include <vector>

#include "control/tool_runner.h"
#include "core/json.h"
#include "domain_routing/routing_folder.h"
#include "domain_routing/service/route_rows.h"
#include "domain_routing/service/routing_journal.h"
#include "network/route.h"
#include "platform/files.h"
#include "platform/sysroot_files.h"
#include "platform/tools.h"
#include "settings/model/routing_records.h"

namespace brivel::domain_routing::service {

Result<void> remove_scoped_default_routes() {
  const std::filesystem::path journal = routing_file_on_disk(kScopedRoutesFile);
  if (!platform::status_of_entry(journal)) return {};
  Result<std::string> bytes = platform::read_regular_file(journal);
  if (!bytes) return fail(bytes.error());
  Result<std::vector<settings::ScopedRoute>> routes = json::read_record<std::vector<settings::ScopedRoute>>(*bytes);
  if (!routes) return fail(routes.error());

  while (!routes->empty()) {
    const settings::ScopedRoute& entry = routes->back();
    // Read again for each entry, since a delete in the previous round has changed the table.
    Result<std::string> table = read_ipv4_route_table();
    if (!table) return fail(table.error());
    Result<std::optional<network::RouteInfo>> row = network::find_route_in_table(*table, "default", entry.interface);
    if (!row) return fail(row.error());
    // A missing row or another gateway skips only the delete; the entry still leaves the journal
    // below.
    if (*row && (*row)->gateway == entry.gateway) {
      Result<std::string> deleted = network::run_route(
          {"-n", "delete", "-net", "default", entry.gateway, "-ifscope", entry.interface});
      if (!deleted) return fail(deleted.error());
    }
    routes->pop_back();
    // After the last entry no empty array is written; the file itself goes.
    if (routes->empty()) break;
    if (Result<void> written = write_journal(journal, json::write_record_compact(*routes)); !written) {
      return fail(written.error());
    }
  }
  return remove_file_if_exists(journal);
}

}  // namespace brivel::domain_routing::service
