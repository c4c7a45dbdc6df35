#pragma once
// The journal of the running application: at most 64 reports, newest first, kept only in memory.
// Owned by the controller state; main thread only.
#include <cstddef>
#include <deque>
#include <optional>
#include <string_view>
#include <vector>

#include "settings/model/operation_report.h"

namespace brivel::controller {

inline constexpr std::size_t kJournalLimit = 64;

using Journal = std::deque<settings::OperationReport>;

// Puts `report` in front; the oldest entry goes first when the journal is full.
void push_journal_entry(Journal& journal, settings::OperationReport report);

// The newest entry whose title and body both equal the given texts byte for byte.
std::optional<settings::OperationReport> find_journal_entry(const Journal& journal, std::string_view title,
                                                            std::string_view body);

// Copies in journal order (newest first).
std::vector<settings::OperationReport> copy_journal_entries(const Journal& journal);

}  // namespace brivel::controller
