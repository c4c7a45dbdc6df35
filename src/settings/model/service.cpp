/*
 * Reads and writes Service and Session through their json_record layouts; the two Service parsers
 * make the same call and accept the same text.
 */
#include "settings/model/service.h"

namespace brivel::settings {

Result<Service> parse_service(std::string_view bytes) { return json::read_record<Service>(bytes); }

Result<Service> parse_service_json(std::string_view text) { return json::read_record<Service>(text); }

std::string serialize_service(const Service& service) { return json::write_record_compact(service); }

void write_service_field(json::Writer& writer, const Service& service) {
  writer.key("service");
  json::write(writer, service);
}

// The keys service and amnezia must be present, while a missing recovery_needed reads as false.
Result<Session> parse_session(std::string_view text) { return json::read_record<Session>(text); }

std::string serialize_session_compact(const Session& session) { return json::write_record_compact(session); }

std::string serialize_session_pretty(const Session& session) { return json::write_record_pretty(session); }

}  // namespace brivel::settings
