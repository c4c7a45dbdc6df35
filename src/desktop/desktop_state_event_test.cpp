/*
 * Checks what reaches the page and what stays in the Store after each call. Snapshots come from
 * the golden file, are emitted through a fake shell and are read back as name and payload pairs.
 * Reading clears the shell's record, so each check sees only the events since the one before.
 */
#include "desktop/desktop_state_event.h"

#include <gtest/gtest.h>

#include "desktop/desktop_test_support.h"

namespace brivel::desktop {
namespace {

using Emitted = FakeShell::Emitted;

class DesktopStateEventTest : public ::testing::Test {
 protected:
  std::vector<Emitted> sent() {
    auto all = shell_.emitted();
    shell_.clear_emitted();
    return all;
  }
  DesktopFixture app_;
  // Bound to the shell inside app_, so app_ must be declared first.
  FakeShell& shell_ = app_.shell();
};

TEST_F(DesktopStateEventTest, TheFirstSnapshotIsSentAsTheSharedGoldenText) {
  emit_desktop_state(shell_, golden_snapshot());
  EXPECT_EQ(sent(), (std::vector<Emitted>{{"desktop-state", golden_snapshot_text()}}));
  EXPECT_EQ(app_.store_copy().last_snapshot, golden_snapshot());
}

TEST_F(DesktopStateEventTest, AnEqualSnapshotIsNotSentButItsBusyStillReachesTheStore) {
  emit_desktop_state(shell_, golden_snapshot());
  sent();
  // Flips the stored busy to the wrong value. Without this the last check would pass even if the
  // second call never touched the Store.
  app_.with_store([](Store& s) { s.busy = !s.last_snapshot->busy; });
  emit_desktop_state(shell_, golden_snapshot());
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(app_.store_copy().busy, golden_snapshot().busy);
}

// Each row changes one thing in a fresh golden snapshot and expects exactly one event with the
// full new state, not a difference.
TEST_F(DesktopStateEventTest, EachKindOfChangeIsSent) {
  const struct {
    const char* name;
    void (*change)(settings::Snapshot&);
  } rows[] = {
      {"busy only", [](settings::Snapshot& s) { s.busy = !s.busy; }},
      {"routes reordered", [](settings::Snapshot& s) { std::swap(s.routes.front(), s.routes.back()); }},
      {"icon dropped", [](settings::Snapshot& s) { s.routes.front().icon.reset(); }},
      {"journal emptied", [](settings::Snapshot& s) { s.journal.clear(); }},
      {"routing issue cleared", [](settings::Snapshot& s) { s.routing_issue = std::nullopt; }},
  };
  for (const auto& row : rows) {
    // Puts the golden snapshot back as the last one sent, so that each row is compared with it and
    // not with the previous row's change. Whatever this sends is thrown away.
    emit_desktop_state(shell_, golden_snapshot());
    sent();
    settings::Snapshot changed = golden_snapshot();
    row.change(changed);
    if (changed == golden_snapshot()) continue;  // the golden file lacks what this row changes
    emit_desktop_state(shell_, changed);
    auto events = sent();
    ASSERT_EQ(events.size(), 1u) << row.name;
    std::string expected;
    settings::serialize_snapshot(changed, expected);
    EXPECT_EQ(events[0].payload, expected) << row.name;
    EXPECT_EQ(app_.store_copy().busy, changed.busy) << row.name;
  }
}

// Empty values must be written out as null or [] and not left out of the object.
TEST_F(DesktopStateEventTest, EmptyListsAndNullsAreWrittenAsThePageExpects) {
  settings::Snapshot bare;
  emit_desktop_state(shell_, bare);
  auto events = sent();
  ASSERT_EQ(events.size(), 1u);
  const std::string& text = events[0].payload;
  for (std::string_view part : {"\"routingIssue\":null", "\"ciscoLogin\":null", "\"routes\":[]", "\"resources\":[]",
                                "\"journal\":[]"}) {
    EXPECT_NE(text.find(part), std::string::npos) << part;
  }
}

TEST_F(DesktopStateEventTest, APoisonedStoreDropsTheSnapshotAndSendsNothing) {
  // A poisoned lock yields no Store, so the call returns before it compares or emits.
  app_.state().poison();
  emit_desktop_state(shell_, golden_snapshot());
  EXPECT_TRUE(sent().empty());
}

// The event has no data, but its payload is still valid JSON.
TEST_F(DesktopStateEventTest, OpenJournalSendsNull) {
  ASSERT_TRUE(emit_open_journal(shell_));
  EXPECT_EQ(sent(), (std::vector<Emitted>{{"open-journal", "null"}}));
}

}  // namespace
}  // namespace brivel::desktop
