/*
 * Reads and writes Status by handing it to the JSON record functions, which take keys, defaults
 * and order from its json_record layout.
 */
#include "settings/model/routing_status.h"

namespace brivel::settings {

Result<Status> parse_routing_status(std::string_view bytes) { return json::read_record<Status>(bytes); }

std::string serialize_routing_status(const Status& status) { return json::write_record_compact(status); }

std::string serialize_routing_status_pretty(const Status& status) { return json::write_record_pretty(status); }

// Writes the key and then its value, null when absent; the writer must already be inside an open
// object.
void write_applied_rules_field(json::Writer& writer, const std::optional<DirectRules>& rules) {
  writer.key("applied_rules");
  json::write(writer, rules);
}

void write_corporate_blocking_field(json::Writer& writer, std::optional<bool> blocking) {
  writer.key("corporate_blocking");
  json::write(writer, blocking);
}

void write_direct_conflicts_field(json::Writer& writer, const std::set<std::string>& conflicts) {
  writer.key("direct_conflicts");
  json::write(writer, conflicts);
}

}  // namespace brivel::settings
