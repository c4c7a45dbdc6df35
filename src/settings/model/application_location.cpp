/*
 * Converts an ApplicationLocation to compact JSON and back, with the header's record declaration
 * as the single description of both directions.
 */
#include "settings/model/application_location.h"

#include "core/json.h"

namespace brivel::settings {

Result<ApplicationLocation> parse_application_location(std::string_view bytes) {
  return json::read_record<ApplicationLocation>(bytes);
}

std::string serialize_application_location(const ApplicationLocation& location) {
  return json::write_record_compact(location);
}

}  // namespace brivel::settings
