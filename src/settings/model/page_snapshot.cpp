/*
 * Writes the page snapshot and its pieces in two forms: direct compact text in declared key order,
 * and JSON values with sorted keys for comparing. The layouts in the header decide the keys for
 * both.
 */
#include "settings/model/page_snapshot.h"

#include "settings/model/value_form.h"

namespace brivel::settings {

void serialize_snapshot(const Snapshot& snapshot, std::string& out) {
  json::Writer writer(out, json::Style::Compact);
  json::write(writer, snapshot);
}

Result<json::Value> snapshot_to_value(const Snapshot& snapshot) { return to_sorted_value(snapshot); }

void write_routes_field(json::Writer& writer, const std::vector<RouteItem>& routes) {
  // The writer must be inside an open object, ready for a key.
  writer.key("routes");
  json::write(writer, routes);
}

void write_access_field(json::Writer& writer, const AccessSummary& access) {
  writer.key("access");
  json::write(writer, access);
}

Result<json::Value> routes_field_to_value(const std::vector<RouteItem>& routes) { return to_sorted_value(routes); }

Result<json::Value> access_field_to_value(const AccessSummary& access) { return to_sorted_value(access); }

Result<json::Value> cisco_login_field_to_value(const std::optional<LoginPreparation>& cisco_login) {
  // An empty optional becomes a null value.
  return to_sorted_value(cisco_login);
}

}  // namespace brivel::settings
