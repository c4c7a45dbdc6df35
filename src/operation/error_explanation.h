#pragma once
// Turning a failed operation's error text into a report the user can act on: a table of known
// phrases, searched in a fixed order, gives the title, the advice and the outcome. Pure function.
#include <string_view>

#include "settings/model/operation_report.h"

namespace brivel::operation {

// The report of the first table row with a phrase found in `error_text` (exact, case-sensitive
// substring); the catch-all "Не удалось переключить VPN" when none is. Details are the error text.
settings::OperationReport explain_operation_error(std::string_view error_text);

}  // namespace brivel::operation
