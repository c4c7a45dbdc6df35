#pragma once
// Snapshot: the settings page's whole view of the application state, filled by the controller on
// every pass, with its two JSON forms: the direct compact form (keys in declared order) sent to the
// page, and the value form (a JSON value, keys sorted when written) used to compare two snapshots.
// Plain value; copies are deep.
#include <optional>
#include <string>
#include <vector>

#include "core/json_record.h"
#include "core/json_value.h"
#include "settings/model/operation_report.h"
#include "settings/model/resource_status.h"
#include "settings/model/routing_records.h"

namespace brivel::settings {

struct PowerSummary {
  PowerState state = PowerState::Running;
  std::string label;
  std::string action;
  std::string status;
  bool monitoring = false;
  std::optional<std::string> error;

  bool operator==(const PowerSummary&) const = default;
};

inline const auto& json_record(const PowerSummary*) {
  using namespace json;
  using P = PowerSummary;
  static const auto layout = record<P>("PowerSummary", Unknown::Ignore, field("state", &P::state),
                                     field("label", &P::label), field("action", &P::action),
                                     field("status", &P::status), field("monitoring", &P::monitoring),
                                     field("error", &P::error));
  return layout;
}

// One row of the routes overview.
struct RouteItem {
  std::string id;
  std::string name;
  std::optional<std::string> icon;  // the key is left out when absent
  std::string status;
  std::string detail;
  std::string rule;
  bool confirmed = false;
  bool visible = false;
  std::string tone;

  bool operator==(const RouteItem&) const = default;
};

inline const auto& json_record(const RouteItem*) {
  using namespace json;
  using R = RouteItem;
  static const auto layout = record<R>("RouteItem", Unknown::Ignore, field("id", &R::id), field("name", &R::name),
                                     field("icon", &R::icon).omit_if_empty(), field("status", &R::status),
                                     field("detail", &R::detail), field("rule", &R::rule),
                                     field("confirmed", &R::confirmed), field("visible", &R::visible),
                                     field("tone", &R::tone));
  return layout;
}

// The internet access card.
struct AccessSummary {
  std::string title;
  std::string detail;
  std::string freshness;
  std::string path;
  std::string ip;
  std::string name;
  std::string tone;

  bool operator==(const AccessSummary&) const = default;
};

inline const auto& json_record(const AccessSummary*) {
  using namespace json;
  using A = AccessSummary;
  static const auto layout = record<A>("AccessSummary", Unknown::Ignore, field("title", &A::title),
                                     field("detail", &A::detail), field("freshness", &A::freshness),
                                     field("path", &A::path), field("ip", &A::ip), field("name", &A::name),
                                     field("tone", &A::tone));
  return layout;
}

struct Snapshot {
  PowerSummary power;
  std::string version;
  std::string connection;
  std::string automation;
  std::string routing;
  std::optional<std::string> routing_issue;
  std::optional<LoginPreparation> cisco_login;
  std::string rules_status;
  std::string trigger_status;
  std::string notifications;
  std::string diagnostics;
  bool rules_enabled = false;
  bool authorization_needed = false;
  bool busy = false;
  bool ordinary = false;
  std::vector<RouteItem> routes;
  AccessSummary access;
  std::vector<ResourceStatus> resources;
  std::vector<OperationReport> journal;

  bool operator==(const Snapshot&) const = default;
};

inline const auto& json_record(const Snapshot*) {
  using namespace json;
  using S = Snapshot;
  static const auto layout = record<S>(
      "Snapshot", Unknown::Ignore, field("power", &S::power), field("version", &S::version),
      field("connection", &S::connection), field("automation", &S::automation), field("routing", &S::routing),
      field("routingIssue", &S::routing_issue), field("ciscoLogin", &S::cisco_login),
      field("rulesStatus", &S::rules_status), field("triggerStatus", &S::trigger_status),
      field("notifications", &S::notifications), field("diagnostics", &S::diagnostics),
      field("rulesEnabled", &S::rules_enabled), field("authorizationNeeded", &S::authorization_needed),
      field("busy", &S::busy), field("ordinary", &S::ordinary), field("routes", &S::routes),
      field("access", &S::access), field("resources", &S::resources), field("journal", &S::journal));
  return layout;
}

// The direct compact form, appended to `out`.
void serialize_snapshot(const Snapshot& snapshot, std::string& out);
// The value form (same keys and values; written sorted).
Result<json::Value> snapshot_to_value(const Snapshot& snapshot);

// The pieces of both forms, for callers that assemble their own replies.
void write_routes_field(json::Writer& writer, const std::vector<RouteItem>& routes);
void write_access_field(json::Writer& writer, const AccessSummary& access);
Result<json::Value> routes_field_to_value(const std::vector<RouteItem>& routes);
Result<json::Value> access_field_to_value(const AccessSummary& access);
Result<json::Value> cisco_login_field_to_value(const std::optional<LoginPreparation>& cisco_login);

}  // namespace brivel::settings
