/*
 * Converts operation reports and their outcomes to and from JSON, leaving the field order and the
 * names to the header's layout and name table. The text forms go straight through the record code,
 * the value forms through to_sorted_value.
 */
#include "settings/model/operation_report.h"

#include "settings/model/value_form.h"

namespace brivel::settings {

std::string_view outcome_name(Outcome outcome) {
  // The null pointer only picks the json_enum overload.
  static constexpr auto names = json_enum(static_cast<const Outcome*>(nullptr)).names;
  // Cancelled is 3 and gives names[3]; the index is unchecked, so the outcome must be a declared
  // one.
  return names[static_cast<std::size_t>(outcome)];
}

Result<Outcome> parse_outcome_name(std::string_view name) {
  return json::read_record_value<Outcome>(json::Value(name));
}

Result<Outcome> parse_outcome(const json::Value& value) { return json::read_record_value<Outcome>(value); }

Result<OperationReport> parse_operation_report(std::string_view bytes) {
  return json::read_record<OperationReport>(bytes);
}

std::string serialize_operation_report_pretty(const OperationReport& report) {
  return json::write_record_pretty(report);
}

std::string serialize_operation_report_compact(const OperationReport& report) {
  return json::write_record_compact(report);
}

void write_journal_field(json::Writer& writer, const std::vector<OperationReport>& journal) {
  // The caller needs an open object, as a bare key and value are written.
  writer.key("journal");
  json::write(writer, journal);
}

Result<json::Value> operation_report_to_value(const OperationReport& report) { return to_sorted_value(report); }

Result<json::Value> journal_field_to_value(const std::vector<OperationReport>& journal) { return to_sorted_value(journal); }

}  // namespace brivel::settings
