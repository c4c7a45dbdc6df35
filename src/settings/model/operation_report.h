#pragma once
// OperationReport: the user-facing result of one operation with its Outcome, as
// "last-operation.json", the repair notices and the page's journal carry it. Plain value.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json_record.h"
#include "core/json_value.h"

namespace brivel::settings {

enum class Outcome : std::uint8_t { Running, Success, Warning, Cancelled, Error };

struct OperationReport {
  std::string title;    // short Russian heading
  std::string body;     // one or two Russian sentences
  std::string details;  // the full technical text
  Outcome outcome = Outcome::Running;
  std::optional<std::uint64_t> timestamp;  // ms since the Unix epoch; absent when the clock failed

  bool operator==(const OperationReport&) const = default;
};

constexpr auto json_enum(const Outcome*) {
  return json::enum_names("Running", "Success", "Warning", "Cancelled", "Error");
}

inline const auto& json_record(const OperationReport*) {
  using namespace json;
  static const auto layout = record<OperationReport>(
      "OperationReport", Unknown::Ignore, field("title", &OperationReport::title),
      field("body", &OperationReport::body), field("details", &OperationReport::details),
      field("outcome", &OperationReport::outcome), field("timestamp", &OperationReport::timestamp));
  return layout;
}

std::string_view outcome_name(Outcome outcome);
// Index 0 to 4 of the name, or the reader's "unknown variant" error.
Result<Outcome> parse_outcome_name(std::string_view name);
// The JSON string value of `outcome`.
Result<Outcome> parse_outcome(const json::Value& value);

Result<OperationReport> parse_operation_report(std::string_view bytes);
std::string serialize_operation_report_pretty(const OperationReport& report);
std::string serialize_operation_report_compact(const OperationReport& report);
// The key `journal` and the compact array of the reports, in their order.
void write_journal_field(json::Writer& writer, const std::vector<OperationReport>& journal);
// The report as a JSON value: the same five keys, written sorted.
Result<json::Value> operation_report_to_value(const OperationReport& report);
// The snapshot's `journal` entry as a value.
Result<json::Value> journal_field_to_value(const std::vector<OperationReport>& journal);

}  // namespace brivel::settings
