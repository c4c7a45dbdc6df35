#pragma once
// The report of the last operation, kept in the per-user data folder so the application shows it
// again after a restart: "last-operation.json" (written as "last-operation.pending" and renamed into
// place) and its details alone in "last-operation.txt", where earlier versions kept a plain result
// text that is still read. The controller's thread calls these; no state is kept.
#include <optional>
#include <string_view>

#include "core/error.h"
#include "settings/model/operation_report.h"

namespace brivel::operation {

inline constexpr std::string_view kLastOperationFile = "last-operation.json";
inline constexpr std::string_view kPendingLastOperationFile = "last-operation.pending";
inline constexpr std::string_view kLastOperationTextFile = "last-operation.txt";

// Stops at the first step that fails and returns the system's error.
Result<void> save_last_operation(const settings::OperationReport& report);

// `known` when given; else the saved report, else the converted legacy text, else none.
std::optional<settings::OperationReport> load_last_operation(std::optional<settings::OperationReport> known);

// The report an earlier version's plain result text stands for.
settings::OperationReport legacy_operation_report(std::string_view text);

}  // namespace brivel::operation
