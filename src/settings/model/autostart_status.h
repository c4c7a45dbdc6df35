#pragma once
// AutostartStatus: the start-at-login state the settings page shows. Plain value.
#include <string>

#include "core/json_record.h"

namespace brivel::settings {

struct AutostartStatus {
  bool enabled = false;    // the program starts at login
  bool approval = false;   // the login item awaits the user's approval
  bool available = false;  // start at login can be managed here
  std::string message;     // Russian explanation for the page

  bool operator==(const AutostartStatus&) const = default;
};

inline const auto& json_record(const AutostartStatus*) {
  using namespace json;
  static const auto layout = record<AutostartStatus>(
      "AutostartStatus", Unknown::Ignore, field("enabled", &AutostartStatus::enabled),
      field("approval", &AutostartStatus::approval), field("available", &AutostartStatus::available),
      field("message", &AutostartStatus::message));
  return layout;
}

// The compact object, keys in declared order.
std::string serialize_autostart_status(const AutostartStatus& status);
// The key `autostart` and the object.
void write_autostart_field(json::Writer& writer, const AutostartStatus& status);

}  // namespace brivel::settings
