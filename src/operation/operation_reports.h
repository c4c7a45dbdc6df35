#pragma once
// The reports that end each operation: the stamped constructor, the reports of a power change and
// of a mode switch read from the privileged helper's output, and the notice shown while an
// unfinished session is checked. Pure functions of their inputs and the wall clock; any thread.
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "settings/model/operation_report.h"
#include "settings/model/service.h"

namespace brivel::operation {

// How a helper run ended: its standard output when it succeeded, else its error chain on one line.
struct HelperResult {
  bool failed = false;
  std::string text;
};

enum class PowerDirection { On, Off };

// Title and body as given, details trimmed of white space at both ends, stamped with the wall clock
// in milliseconds since the Unix epoch (none for a clock before the epoch).
settings::OperationReport new_operation_report(std::string title, std::string body, std::string_view details,
                                               settings::Outcome outcome);

settings::OperationReport power_operation_report(PowerDirection direction, const HelperResult& result);

// `mode`: the helper mode that was run ("on", "reset", ...), when known.
settings::OperationReport switch_operation_report(std::optional<std::string_view> mode,
                                                  const HelperResult& result);

// The notice at the start of the application: `chosen` when given; else, while the application
// recovers an earlier session, "Проверяю незавершённую сессию" with the session file's read
// failure as details; else none.
std::optional<settings::OperationReport> unfinished_session_notice(
    std::optional<settings::OperationReport> chosen, bool recovering,
    const Result<std::optional<settings::Session>>& session_read);

}  // namespace brivel::operation
