#pragma once
// Status: what the routing daemon's last evaluation pass found, as "status.json" in the routing
// folder carries it (compact, rewritten by the daemon) and the command line prints it (pretty).
// Plain value; copies are deep.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json_record.h"
#include "settings/model/direct_rules.h"
#include "settings/model/routing_records.h"

namespace brivel::settings {

struct Status {
  std::string version;           // the writer's program version
  std::uint64_t updated_at = 0;  // seconds since the Unix epoch (0 before it)
  bool ready = false;
  std::optional<RoutingMode> mode;
  std::optional<std::uint64_t> preparation;  // ms since the Unix epoch of the fresh preparation marker
  std::optional<LoginPreparation> cisco_login;
  bool public_zones_active = false;
  bool repairing_rules = false;
  std::optional<bool> corporate_blocking;  // absent: not known
  std::optional<DirectRules> applied_rules;
  std::set<std::string> direct_conflicts;  // ascending by bytes
  std::string message;

  bool operator==(const Status&) const = default;
};

// Only `updated_at`, `ready` and `message` are required; unknown keys are ignored.
inline const auto& json_record(const Status*) {
  using namespace json;
  using S = Status;
  static const auto layout = record<S>(
      "Status", Unknown::Ignore, field("version", &S::version).or_default(), field("updated_at", &S::updated_at),
      field("ready", &S::ready), field("mode", &S::mode).or_default(),
      field("preparation", &S::preparation).or_default(), field("cisco_login", &S::cisco_login).or_default(),
      field("public_zones_active", &S::public_zones_active).or_default(),
      field("repairing_rules", &S::repairing_rules).or_default(),
      field("corporate_blocking", &S::corporate_blocking).or_default(),
      field("applied_rules", &S::applied_rules).or_default(),
      field("direct_conflicts", &S::direct_conflicts).or_default(), field("message", &S::message));
  return layout;
}

Result<Status> parse_routing_status(std::string_view bytes);
// The compact form the daemon writes; all twelve keys, absent values as null.
std::string serialize_routing_status(const Status& status);
// The pretty form the command line prints.
std::string serialize_routing_status_pretty(const Status& status);

// Single keys with their values, compact or pretty as the writer is set up.
void write_applied_rules_field(json::Writer& writer, const std::optional<DirectRules>& rules);
void write_corporate_blocking_field(json::Writer& writer, std::optional<bool> blocking);
void write_direct_conflicts_field(json::Writer& writer, const std::set<std::string>& conflicts);

}  // namespace brivel::settings
