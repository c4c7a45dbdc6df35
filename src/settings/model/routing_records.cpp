/*
 * Reads and writes the small routing records by handing each to the generic JSON code with the
 * layouts from the header. Functions taking text parse it as JSON, those taking a value read one
 * already parsed, and the name functions work on bare enum names.
 */
#include "settings/model/routing_records.h"

namespace brivel::settings {

std::string_view routing_mode_name(RoutingMode mode) {
  static constexpr auto names = json_enum(static_cast<const RoutingMode*>(nullptr)).names;
  // Scoped is 2 and gives "Scoped"; an undeclared number would index outside the table.
  return names[static_cast<std::size_t>(mode)];
}

Result<RoutingMode> parse_routing_mode_name(std::string_view name) {
  // Wrapping the bare name in a JSON string lets the enum reader do the matching.
  return json::read_record_value<RoutingMode>(json::Value(name));
}

Result<std::optional<RoutingMode>> parse_routing_mode(const json::Value& value) {
  return json::read_record_value<std::optional<RoutingMode>>(value);
}

std::string_view power_state_name(PowerState state) {
  static constexpr auto names = json_enum(static_cast<const PowerState*>(nullptr)).names;
  return names[static_cast<std::size_t>(state)];
}

// The text is JSON, so the quotes around the name belong to it, unlike in power_state_name.
Result<PowerState> parse_power_state(std::string_view text) { return json::read_record<PowerState>(text); }

std::string serialize_power_state(PowerState state) { return json::write_record_compact(state); }

Result<std::optional<LoginPreparation>> parse_login_preparation(const json::Value& value) {
  return json::read_record_value<std::optional<LoginPreparation>>(value);
}

void write_login_preparation_field(json::Writer& writer, std::string_view key,
                                   const std::optional<LoginPreparation>& preparation) {
  writer.key(key);
  // An absent preparation still writes its key, with null.
  json::write(writer, preparation);
}

Result<std::vector<Notice>> parse_notices(std::string_view bytes) {
  return json::read_record<std::vector<Notice>>(bytes);
}

std::string serialize_notices(const std::vector<Notice>& notices) { return json::write_record_compact(notices); }

Result<Scope> parse_scope(std::string_view bytes) { return json::read_record<Scope>(bytes); }

std::string serialize_scope(const Scope& scope) { return json::write_record_compact(scope); }

Result<ScopedRoute> parse_scoped_route(std::string_view bytes) { return json::read_record<ScopedRoute>(bytes); }

std::string serialize_scoped_route(const ScopedRoute& route) { return json::write_record_compact(route); }

}  // namespace brivel::settings
