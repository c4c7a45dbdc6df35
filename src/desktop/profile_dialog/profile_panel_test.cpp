/*
 * Checks the panel helpers without touching the disk: the proposed file name, the reading of a
 * panel's response, and the wait in run_profile_dialog. The wait is tested both with an answer
 * sent from another thread and with the ways it can end unanswered.
 */
#include "desktop/profile_dialog/profile_panel.h"

#include <gtest/gtest.h>

#include "desktop/profile_dialog/scripted_panels.h"

namespace brivel::desktop {
namespace {

TEST(ProposedExportName, IsASafeFileNameOfAtMost240BytesAndTheExtension) {
  std::string long_name;
  for (int i = 0; i < 150; ++i) long_name += "ж";  // 300 bytes
  std::string cut;
  for (int i = 0; i < 120; ++i) cut += "ж";  // 240 bytes
  // Here byte index 240 is the second half of the 120th letter, so the cut backs off to 239: the
  // "a" and 119 two-byte letters. In long_name the same index starts a letter, so all 240 bytes
  // stay.
  std::string odd = "a" + long_name;      // the 240th byte falls inside a letter
  std::string odd_cut = "a";
  for (int i = 0; i < 119; ++i) odd_cut += "ж";  // 239 bytes
  // Separators are replaced before leading dots are removed: "./.." becomes ".-..", then "-..",
  // and the extension brings its own dot.
  const struct {
    std::string name, proposed;
  } cases[] = {
      {"Офис", "Офис.brivel"},
      {"a/b:c", "a-b-c.brivel"},
      {"...", "Профиль.brivel"},
      {"", "Профиль.brivel"},
      {"..скрытый.профиль", "скрытый.профиль.brivel"},
      {"./..", "-...brivel"},
      {long_name, cut + ".brivel"},
      {odd, odd_cut + ".brivel"},
  };
  for (const auto& c : cases) EXPECT_EQ(proposed_export_name(c.name), c.proposed) << c.name;
}

// The limit is 1,023 bytes, the slash included: 1 + 1,023 is refused and 1 + 1,022 accepted.
TEST(PanelOutcome, FollowsThePanelsResponse) {
  EXPECT_EQ(panel_outcome(1, "/Users/anna/Офис.brivel").value(), std::filesystem::path("/Users/anna/Офис.brivel"));
  EXPECT_EQ(panel_outcome(0, std::nullopt).value(), std::nullopt);
  EXPECT_EQ(panel_outcome(1, std::nullopt).error().display(), "Не удалось получить путь к файлу");
  EXPECT_EQ(panel_outcome(1, "/" + std::string(1023, 'a')).error().display(), "Не удалось получить путь к файлу");
  EXPECT_TRUE(panel_outcome(1, "/" + std::string(1022, 'a')));
  EXPECT_EQ(panel_outcome(-1000, std::nullopt).error().display(), "Не удалось открыть файловый диалог");
}

TEST(RunProfileDialog, WaitsForTheAnswerFromAnotherThread) {
  ScriptedPanels panels;
  panels.script(std::optional<std::filesystem::path>("/tmp/a.brivel"));
  PanelOutcome outcome = run_profile_dialog(panels.run_on_main(), panels, {PanelKind::Export, "Офис.brivel"});
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, std::optional<std::filesystem::path>("/tmp/a.brivel"));
  ASSERT_EQ(panels.requests.size(), 1u);
  EXPECT_EQ(panels.requests[0].proposed_name, "Офис.brivel");
}

TEST(RunProfileDialog, AReplyDroppedUnansweredOrARefusedPostEndsTheWait) {
  ScriptedPanels panels;  // nothing scripted: the panel drops its reply
  EXPECT_EQ(run_profile_dialog(panels.run_on_main(), panels, {}).error().display(), "Файловый диалог закрыт");

  const RunOnMain refused = [](std::function<void()>) -> Result<void> { return fail("окно закрыто"); };
  EXPECT_EQ(run_profile_dialog(refused, panels, {}).error().display(), "окно закрыто");
  // Still one: a refused post never reaches show().
  EXPECT_EQ(panels.requests.size(), 1u);

  // A closure the shell drops without running it closes the channel as well.
  const RunOnMain dropped = [](std::function<void()> task) -> Result<void> {
    // Destroys the closure's copy of the reply. run_profile_dialog drops its own copy before it
    // waits, so no sender remains and the wait ends.
    task = nullptr;
    return {};
  };
  EXPECT_EQ(run_profile_dialog(dropped, panels, {}).error().display(), "Файловый диалог закрыт");
}

}  // namespace
}  // namespace brivel::desktop
