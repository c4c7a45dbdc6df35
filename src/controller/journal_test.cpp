/*
 * Checks the journal's limit, order and lookup with reports that share every field but title and
 * body unless a test changes them. Titles serve as the identity of an entry.
 */
#include "controller/journal.h"

#include <string>

#include <gtest/gtest.h>

namespace brivel::controller {
namespace {

settings::OperationReport report(std::string title, std::string body = "body") {
  return settings::OperationReport{std::move(title), std::move(body), "details", settings::Outcome::Success, 1};
}

TEST(Journal, KeepsTheNewest64NewestFirst) {
  Journal journal;
  EXPECT_TRUE(copy_journal_entries(journal).empty());
  // One push more than the limit: report 1 is evicted, which leaves 65 down to 2.
  for (int i = 1; i <= 65; ++i) push_journal_entry(journal, report(std::to_string(i)));
  const std::vector<settings::OperationReport> entries = copy_journal_entries(journal);
  ASSERT_EQ(entries.size(), 64u);
  EXPECT_EQ(entries.front().title, "65");
  EXPECT_EQ(entries.back().title, "2");
}

TEST(Journal, FindsTheNewestEntryMatchingTitleAndBody) {
  Journal journal;
  settings::OperationReport older = report("Проверка", "тело");
  older.details = "older";
  push_journal_entry(journal, older);
  push_journal_entry(journal, report("Другое", "тело"));
  settings::OperationReport newer = report("Проверка", "тело");
  // Title and body are the same as in the older report, so only the details show which of the two
  // was found.
  newer.details = "newer";
  push_journal_entry(journal, newer);
  EXPECT_EQ(find_journal_entry(journal, "Проверка", "тело"), newer);
  EXPECT_EQ(find_journal_entry(journal, "Проверка", "тело "), std::nullopt);
  EXPECT_EQ(find_journal_entry(journal, "Нет", "тело"), std::nullopt);
}

}  // namespace
}  // namespace brivel::controller
