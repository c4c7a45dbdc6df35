/*
 * Writes an AutostartStatus as compact JSON, or as the `autostart` member of an object the
 * caller's writer has open.
 */
#include "settings/model/autostart_status.h"

namespace brivel::settings {

std::string serialize_autostart_status(const AutostartStatus& status) { return json::write_record_compact(status); }

void write_autostart_field(json::Writer& writer, const AutostartStatus& status) {
  writer.key("autostart");
  json::write(writer, status);
}

}  // namespace brivel::settings
