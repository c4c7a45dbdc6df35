#pragma once
// Service names one VPN connection known to the system; Session is a running joint Cisco and
// Amnezia session as the helper reports it and "session.json" keeps it. Plain values.
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json_record.h"

namespace brivel::settings {

struct Service {
  std::string id;    // the service's identifier in the system's network configuration
  std::string name;  // its display name

  bool operator==(const Service&) const = default;
};

struct Session {
  Service service;            // the Cisco service the session was switched on with
  std::string amnezia;        // the AmneziaWG tunnel's interface at the time of the switch
  bool recovery_needed = false;

  bool operator==(const Session&) const = default;
};

inline const auto& json_record(const Service*) {
  using namespace json;
  static const auto layout =
      record<Service>("Service", Unknown::Ignore, field("id", &Service::id), field("name", &Service::name));
  return layout;
}

inline const auto& json_record(const Session*) {
  using namespace json;
  static const auto layout = record<Session>("Session", Unknown::Ignore, field("service", &Session::service),
                                           field("amnezia", &Session::amnezia),
                                           field("recovery_needed", &Session::recovery_needed).or_default());
  return layout;
}

Result<Service> parse_service(std::string_view bytes);
Result<Service> parse_service_json(std::string_view text);
// {"id":"…","name":"…"}
std::string serialize_service(const Service& service);
// The pretty key `service` with its object, at the writer's current nesting level.
void write_service_field(json::Writer& writer, const Service& service);

Result<Session> parse_session(std::string_view text);
std::string serialize_session_compact(const Session& session);
std::string serialize_session_pretty(const Session& session);

// The text after "BRIVEL_SESSION=" on the first output line that begins with it.
std::optional<std::string_view> find_session_marker(std::string_view output);
// True when one output line is exactly "BRIVEL_RESET".
bool has_reset_marker(std::string_view output);

}  // namespace brivel::settings
