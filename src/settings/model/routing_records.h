#pragma once
// The small records through which the root routing daemon and the application talk in the routing
// folder: the routing mode and power state, the Cisco login advice, repair notices, the applied DNS
// scope and scoped routes (the status file has its own header). Plain values; who writes which file when is the routing
// service's business.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json_record.h"
#include "core/json_value.h"
#include "core/plist.h"
#include "settings/model/operation_report.h"

namespace brivel::settings {

enum class RoutingMode : std::uint8_t { Direct, Cisco, Scoped, Preparing, Amnezia, Together };
enum class PowerState : std::uint8_t { Running, Starting, Restoring, Stopped };

constexpr auto json_enum(const RoutingMode*) {
  return json::enum_names("Direct", "Cisco", "Scoped", "Preparing", "Amnezia", "Together");
}
constexpr auto json_enum(const PowerState*) { return json::enum_names("running", "starting", "restoring", "stopped"); }

std::string_view routing_mode_name(RoutingMode mode);
Result<RoutingMode> parse_routing_mode_name(std::string_view name);
// A JSON string, or null for none.
Result<std::optional<RoutingMode>> parse_routing_mode(const json::Value& value);

std::string_view power_state_name(PowerState state);
// The power file's text: one JSON string naming the state, white space around it allowed.
Result<PowerState> parse_power_state(std::string_view text);
// "\"stopped\"".
std::string serialize_power_state(PowerState state);

// The advice on the Cisco login that the gateway preparation produces.
struct LoginPreparation {
  bool ready = false;
  std::string message;

  bool operator==(const LoginPreparation&) const = default;
};
inline const auto& json_record(const LoginPreparation*) {
  using namespace json;
  static const auto layout = record<LoginPreparation>("LoginPreparation", Unknown::Ignore,
                                                    field("ready", &LoginPreparation::ready),
                                                    field("message", &LoginPreparation::message));
  return layout;
}

// A JSON object, or null for none.
Result<std::optional<LoginPreparation>> parse_login_preparation(const json::Value& value);
// The key (`cisco_login` in the status, `ciscoLogin` on the page) and the compact object or null.
void write_login_preparation_field(json::Writer& writer, std::string_view key,
                                   const std::optional<LoginPreparation>& preparation);

// One repair notice; "repairs.json" holds a compact array of them.
struct Notice {
  std::uint64_t id = 0;  // ms since the Unix epoch, strictly increasing within the file
  OperationReport report;

  bool operator==(const Notice&) const = default;
};

inline const auto& json_record(const Notice*) {
  using namespace json;
  static const auto layout =
      record<Notice>("Notice", Unknown::Ignore, field("id", &Notice::id), field("report", &Notice::report));
  return layout;
}

Result<std::vector<Notice>> parse_notices(std::string_view bytes);
std::string serialize_notices(const std::vector<Notice>& notices);

// The DNS scope applied on the corporate service ("dns-scope.json").
struct Scope {
  std::string service;
  plist::Value ipv4;
  plist::Value original;
  plist::Value applied;

  bool operator==(const Scope&) const = default;
};

inline const auto& json_record(const Scope*) {
  using namespace json;
  static const auto layout = record<Scope>("Scope", Unknown::Ignore, field("service", &Scope::service),
                                         field("ipv4", &Scope::ipv4), field("original", &Scope::original),
                                         field("applied", &Scope::applied));
  return layout;
}

Result<Scope> parse_scope(std::string_view bytes);
std::string serialize_scope(const Scope& scope);

// One scoped route through a gateway ("routes.json", "direct-ips.json").
struct ScopedRoute {
  std::string gateway;
  std::string interface;

  bool operator==(const ScopedRoute&) const = default;
};

inline const auto& json_record(const ScopedRoute*) {
  using namespace json;
  static const auto layout = record<ScopedRoute>("ScopedRoute", Unknown::Ignore,
                                               field("gateway", &ScopedRoute::gateway),
                                               field("interface", &ScopedRoute::interface));
  return layout;
}

Result<ScopedRoute> parse_scoped_route(std::string_view bytes);
std::string serialize_scoped_route(const ScopedRoute& route);

}  // namespace brivel::settings
