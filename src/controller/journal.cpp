/*
 * Keeps the bounded journal ordered newest first by inserting at the front, which lets a plain
 * forward scan find the latest match.
 */
#include "controller/journal.h"

#include <utility>

namespace brivel::controller {

void push_journal_entry(Journal& journal, settings::OperationReport report) {
  // Evicting before the insert keeps the size within the limit: at 64 entries, one leaves and one
  // enters.
  if (journal.size() >= kJournalLimit) journal.pop_back();
  journal.push_front(std::move(report));
}

std::optional<settings::OperationReport> find_journal_entry(const Journal& journal, std::string_view title,
                                                            std::string_view body) {
  for (const settings::OperationReport& entry : journal) {
    if (entry.title == title && entry.body == body) return entry;
  }
  return std::nullopt;
}

std::vector<settings::OperationReport> copy_journal_entries(const Journal& journal) {
  return {journal.begin(), journal.end()};
}

}  // namespace brivel::controller
