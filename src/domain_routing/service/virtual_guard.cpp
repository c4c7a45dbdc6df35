/*
 * Classifies the guard range in the route table and moves the route to the wanted state.
 * set_virtual_guard_route weighs two facts, the marker on disk and the GuardState read from the
 * table, and deletes only when both say the route is its own. Adding writes the marker first and
 * confirms the route with a second read; removing confirms the absence and drops the marker last.
 */
#include "domain_routing/service/virtual_guard.h"

#include <string>
#include <vector>

#include "control/tool_runner.h"
#include "core/text.h"
#include "domain_routing/routing_folder.h"
#include "domain_routing/service/route_rows.h"
#include "domain_routing/service/routing_journal.h"
#include "network/route.h"
#include "network/text_lines.h"
#include "platform/tools.h"

namespace brivel::domain_routing::service {
namespace {

const std::vector<std::string> kAddArgs = {"-n", "add", "-net", std::string(kVirtualGuardRange), "127.0.0.1",
                                           "-reject"};
const std::vector<std::string> kDeleteArgs = {"-n", "delete", "-net", std::string(kVirtualGuardRange),
                                              "127.0.0.1", "-reject"};

bool has_letter(std::string_view flags, char letter) { return flags.find(letter) != std::string_view::npos; }

}  // namespace

Result<GuardState> read_virtual_guard_state() {
  Result<std::string> table = read_ipv4_route_table();
  if (!table) return fail(table.error());
  Result<Ipv4Network> range = parse_route_destination(kVirtualGuardRange);
  bool header_seen = false;
  int rows = 0;
  GuardState state = GuardState::Absent;
  for (std::string_view line : network::text_lines(*table)) {
    const std::vector<std::string_view> fields = network::split_words(line);
    if (fields.size() < 4) continue;
    if (fields[0] == "Destination" && fields[3] == "Netif") {
      header_seen = true;
      continue;
    }
    // Interface-scoped rows (flag I) do not occupy the range.
    if (has_letter(fields[2], 'I') || fields[0] == "default") continue;
    Result<Ipv4Network> network = parse_route_destination(fields[0]);
    if (!network) return fail(network.error());
    if (*network != *range) continue;
    const bool own = fields[1] == "127.0.0.1" && fields[3] == "lo0" && has_letter(fields[2], 'R') &&
                     has_letter(fields[2], 'S');
    // Only a single matching row can give Own: a second one, even of the same shape, makes the
    // count 2 and the result Foreign.
    state = ++rows == 1 && own ? GuardState::Own : GuardState::Foreign;
  }
  // Without this check, output that holds no table would pass for Absent.
  if (!header_seen) return fail("Не удалось прочитать таблицу IPv4-маршрутов");
  return state;
}

Result<bool> add_virtual_guard_route() {
  Result<std::string> added = network::run_route(kAddArgs);
  if (added) return true;
  if (added.error().chain().find("File exists") != std::string::npos) return false;
  return fail(added.error());
}

Result<void> set_virtual_guard_route(bool wanted) {
  const std::filesystem::path marker = routing_file_on_disk(kVirtualGuardFile);
  Result<bool> marked = entry_exists(marker);
  if (!marked) return fail(marked.error());
  if (!wanted && !*marked) return {};

  Result<GuardState> state = read_virtual_guard_state();
  if (!state) return fail(state.error());

  if (*state == GuardState::Own && *marked) {
    if (wanted) return {};
    Result<std::string> deleted = network::run_route(kDeleteArgs);
    if (!deleted) return fail(deleted.error());
    // The marker outlives an unconfirmed delete, so a later call can still recognise the route and
    // try again.
    Result<GuardState> after = read_virtual_guard_state();
    if (!after) return fail(after.error());
    if (*after != GuardState::Absent) return fail("Удаление защитного маршрута не подтверждено");
    return remove_file_if_exists(marker);
  }
  if (*state != GuardState::Absent) {
    // Foreign, or our shape without our marker: a route the service cannot prove its own stays.
    return fail("Диапазон виртуальных адресов занят другим маршрутом. Проверьте конфликт 198.19.0.0/16");
  }
  // The range is free from here on, so a leftover marker is all there is to clear.
  if (!wanted) return remove_file_if_exists(marker);

  // If the process stops between marker and add, the next call finds a marker with no route and
  // simply adds it.
  if (!*marked) {
    if (Result<void> written = write_journal(marker, "true"); !written) return fail(written.error());
  }
  Result<bool> added = add_virtual_guard_route();
  if (!added) return fail(added.error());
  if (!*added) {
    // A marker left here would let a later call delete the other program's route as its own.
    if (Result<void> removed = remove_file_if_exists(marker); !removed) return fail(removed.error());
    return fail("Защитный маршрут уже создан другой программой");
  }
  Result<GuardState> after = read_virtual_guard_state();
  if (!after) return fail(after.error());
  if (*after != GuardState::Own) return fail("Защитный маршрут не подтверждён");
  return {};
}

}  // namespace brivel::domain_routing::service
