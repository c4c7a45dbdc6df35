/*
 * Sends commands through the real dispatcher, as the page would, and compares the exact answer
 * text, then looks at the Store, the actions the sink received, the clipboard or the rules file.
 * Each test builds its own CommandsFixture, so flags and recorded actions do not carry over. The
 * sink is missing until install_action_sink is called, and tests use that gap to reach the
 * starting state. SaveRulesTest adds a real folder, because save_rules compares and writes a file.
 */
#include "desktop/commands/core_commands.h"

#include <gtest/gtest.h>

#include "desktop/commands/action_ids.h"
#include "desktop/commands/commands_test_support.h"
#include "desktop/desktop_state_event.h"
#include "domain_routing/direct_rules_file.h"
#include "platform/test_sysroot.h"

namespace brivel::desktop {
namespace {

// These carry a null field, the form reject_with gives a bare message.
const std::string kBusy = err(kBusyText);
const std::string kStarting = err(kStartingText);

// Covers ten ids times two busy states. A fresh fixture for each case keeps the recorded actions
// at one when accepted and none when refused, so an action that is refused but still sent would
// show.
TEST(RunAction, EachIdAgainstTheBusyFlag) {
  for (const ActionIdEntry& entry : kActionIds) {
    for (bool busy : {false, true}) {
      CommandsFixture app;
      install_action_sink(app.shell(), app.app().sink());
      set_store_busy(app.shell(), busy);
      const std::string args = "{\"action\":\"" + std::string(entry.id) + "\"}";
      const bool refused = busy && entry.refused_while_busy;
      EXPECT_EQ(app.call("run_action", args), refused ? kBusy : "ok null") << entry.id << " busy=" << busy;
      EXPECT_EQ(app.app().actions().size(), refused ? 0u : 1u) << entry.id;
    }
  }
}

// Nothing is busy here, so the refusal can come only from the missing sink.
TEST(RunAction, BeforeTheSinkIsInstalledTheAppIsStillStarting) {
  CommandsFixture app;
  EXPECT_EQ(app.call("run_action", R"({"action":"refresh"})"), kStarting);
}

TEST(SetDirty, OnlyATrueToFalseChangeSendsUpdateReadyAndTrueClearsTheConfirmation) {
  CommandsFixture app;
  EXPECT_EQ(app.call("set_dirty", R"({"dirty":false})"), "ok null");  // no sink yet, nothing to send
  install_action_sink(app.shell(), app.app().sink());
  // The actions of a step are the whole record so far, not what that step adds. The last row
  // therefore repeats the single update-ready to show that false after false sends nothing more.
  const struct {
    bool dirty;
    std::vector<std::string> actions;
  } steps[] = {
      {false, {}},
      {true, {}},
      {true, {}},
      {false, {"update-ready"}},
      {false, {"update-ready"}},
  };
  for (const auto& step : steps) {
    EXPECT_EQ(app.call("set_dirty", step.dirty ? R"({"dirty":true})" : R"({"dirty":false})"), "ok null");
    EXPECT_EQ(app.app().actions(), step.actions);
    EXPECT_EQ(app.app().store_copy().dirty, step.dirty);
  }
  // Sets the confirmation first, so the set_dirty call that follows has something to clear.
  EXPECT_EQ(app.call("confirm_quit"), "ok null");
  EXPECT_TRUE(app.app().store_copy().quit_confirmed);
  EXPECT_EQ(app.call("set_dirty", R"({"dirty":true})"), "ok null");
  EXPECT_FALSE(app.app().store_copy().quit_confirmed);
}

// confirm_quit and the quit gate: (busy, sink) → the answer, the flags, what the controller got.
TEST(ConfirmQuit, MatrixWithTheQuitGate) {
  {
    CommandsFixture app;  // no sink yet: refused, but the flags keep their new values
    app.app().with_store([](Store& s) { s.dirty = true; });
    EXPECT_EQ(app.call("confirm_quit"), kStarting);
    Store s = app.app().store_copy();
    EXPECT_TRUE(s.quit_confirmed);
    EXPECT_FALSE(s.dirty);
  }
  {
    CommandsFixture app;  // busy: refused, nothing changes
    install_action_sink(app.shell(), app.app().sink());
    // With the sink installed, busy is the only reason left to refuse. Setting dirty beforehand
    // shows that the refusal comes before the flags are written.
    app.app().with_store([](Store& s) {
      s.dirty = true;
      s.busy = true;
    });
    EXPECT_EQ(app.call("confirm_quit"), kBusy);
    Store s = app.app().store_copy();
    EXPECT_FALSE(s.quit_confirmed);
    EXPECT_TRUE(s.dirty);
    EXPECT_TRUE(app.app().actions().empty());
  }
  {
    CommandsFixture app;  // the page confirms: one quit passes the gate, the next asks again
    install_action_sink(app.shell(), app.app().sink());
    EXPECT_EQ(app.call("ui_ready"), "ok null");
    app.app().with_store([](Store& s) { s.dirty = true; });
    // Dirty and unconfirmed, so the gate holds the quit back and emits quit-requested for the
    // page.
    EXPECT_FALSE(may_quit(app.shell()));
    EXPECT_EQ(app.shell().emitted().back().event, "quit-requested");
    EXPECT_EQ(app.call("confirm_quit"), "ok null");
    EXPECT_EQ(app.app().actions(), std::vector<std::string>{"quit"});
    EXPECT_TRUE(may_quit(app.shell()));
    // Refused although confirm_quit has already cleared dirty: the confirmation was used up by the
    // call before.
    EXPECT_FALSE(may_quit(app.shell()));
  }
}

TEST(UiReady, SetsTheFlagAndBringsTheWindowForwardEvenWithAPoisonedStore) {
  CommandsFixture app;
  auto window = app.shell().fake_window("main");
  // Minimizing first means the window can pass the checks below only if ui_ready restored it.
  window->minimize();
  EXPECT_EQ(app.call("ui_ready"), "ok null");
  EXPECT_TRUE(app.app().store_copy().page_ready);
  EXPECT_TRUE(window->is_visible() && window->focused() && !window->is_minimized());

  EXPECT_TRUE(app.shell().request_close("main"));
  // The window is closed and made anew around the poisoning, so ui_ready has a window to bring
  // forward while the lock fails. Only its answer is checked in this part.
  app.app().state().poison();
  ASSERT_TRUE(app.shell().create_window(main_window_settings({})));
  EXPECT_EQ(app.call("ui_ready"), "ok null");
}

TEST(Snapshot, GetSnapshotAndCopyDiagnosticsBeforeAndAfterTheFirstPass) {
  CommandsFixture app;
  // With no snapshot, get_snapshot succeeds with null, while copy_diagnostics is refused because
  // it has nothing to copy.
  EXPECT_EQ(app.call("get_snapshot"), "ok null");
  EXPECT_EQ(app.call("copy_diagnostics"), err(kNoDiagnosticsText));
  emit_desktop_state(app.shell(), golden_snapshot());
  EXPECT_EQ(app.call("get_snapshot"), "ok " + golden_snapshot_text());
  EXPECT_EQ(app.call("copy_diagnostics"), "ok null");
  // Exactly one entry also proves that the refused copy before the snapshot wrote nothing.
  EXPECT_EQ(app.shell().clipboard, std::vector<std::string>{golden_snapshot().diagnostics});
  app.shell().fail_clipboard = true;
  EXPECT_EQ(app.call("copy_diagnostics"), err(kCopyFailedText));
}

TEST(RefreshAutostart, AnswersTheStatusAsThePageReadsIt) {
  CommandsFixture app;
  // The fixture's port returns true, false, true and the message, in that order; the different
  // second value would expose swapped fields.
  EXPECT_EQ(app.call("refresh_autostart"),
            R"(ok {"enabled":true,"approval":false,"available":true,"message":"Включено"})");
}

TEST(PoisonedStore, EveryCommandThatLocksItSaysSo) {
  CommandsFixture app;
  install_action_sink(app.shell(), app.app().sink());
  app.app().state().poison();
  const std::string poisoned = err("poisoned lock: another task failed inside");
  // Lists the six commands that go through lock_store. The arguments must be valid: save_rules
  // parses its texts before it locks, so a bad zone would get a parse error instead of the
  // poisoned one.
  const struct {
    const char* name;
    const char* args;
  } rows[] = {
      {"set_dirty", R"({"dirty":true})"},  {"save_rules", R"({"zones":"","addresses":""})"},
      {"run_action", R"({"action":"refresh"})"}, {"get_snapshot", "{}"},
      {"confirm_quit", "{}"},              {"copy_diagnostics", "{}"},
  };
  for (const auto& row : rows) EXPECT_EQ(app.call(row.name, row.args), poisoned) << row.name;
  // The exception, since ui_ready ignores a failed lock. The empty record below shows that neither
  // run_action nor confirm_quit reached the sink.
  EXPECT_EQ(app.call("ui_ready"), "ok null");
  EXPECT_TRUE(app.app().actions().empty());
}

// Runs save_rules on a real folder, where the rules file lies beside the profile. The order of the
// members matters: each path is built from the one before, and app_ comes last so that it is
// destroyed while the folder still exists.
class SaveRulesTest : public ::testing::Test {
 protected:
  platform::TestSysroot folder_;
  std::filesystem::path data_ = folder_.root() / "data";
  std::filesystem::path rules_file_ = data_ / "direct-rules.json";
  CommandsFixture app_{{}, data_ / "profile.json"};

  std::string save(std::string_view zones, std::string_view addresses) {
    // Going through the JSON writer escapes the line breaks in the texts, which pasting them into
    // a string would not.
    json::Object args;
    args.insert("zones", zones);
    args.insert("addresses", addresses);
    return app_.call("save_rules", json::write_compact(args));
  }
  // As load_settings leaves the Store: the rules of the file as loaded.
  void load() {
    // Must also succeed when no file exists yet, as the tests below call it before the first save.
    Result<settings::DirectRules> rules = domain_routing::load_direct_rules(rules_file_);
    ASSERT_TRUE(rules);
    app_.app().with_store([&](Store& s) { s.direct_rules = *rules; });
  }
};

TEST_F(SaveRulesTest, RefusesBeforeTheSettingsAreLoadedOrWhenTheyCouldNotBe) {
  EXPECT_EQ(save("corp.example", ""), err(kLoadSettingsFirstText));
  // Recorded while direct_rules is still unset, so the same save now gets this sentence in place
  // of the general one.
  app_.app().with_store([](Store& s) { s.rules_read_error = "Не удалось прочитать правила: Permission denied (os error 13)"; });
  EXPECT_EQ(save("corp.example", ""), err("Не удалось прочитать правила: Permission denied (os error 13)"));
  EXPECT_FALSE(std::filesystem::exists(rules_file_));
}

TEST_F(SaveRulesTest, WritesAndReturnsTheStoredTexts) {
  load();
  // The zones come back trimmed, in lower case, sorted and without the second b.example. Among the
  // addresses the name comes first, then the two IPs in order.
  EXPECT_EQ(save("  b.example \nA.example\nb.example", "10.0.0.2\nshop.example\n10.0.0.1"),
            R"(ok ["a.example\nb.example","shop.example\n10.0.0.1\n10.0.0.2"])");
  // The Store now holds what was written, so a second save from the same page goes through.
  EXPECT_EQ(save("c.example", ""), R"(ok ["c.example",""])");
  // Only c.example is left, so a save replaces the zones and does not add to them.
  EXPECT_EQ(app_.app().store_copy().direct_rules->zones, (std::set<std::string>{"c.example"}));
}

TEST_F(SaveRulesTest, RulesChangedOnDiskAreNeverOverwritten) {
  load();
  // Writes the file directly and leaves the Store with the older rules, as an edit from outside
  // the application would.
  ASSERT_TRUE(domain_routing::save_direct_rules(*domain_routing::parse_direct_rules_text("other.example", ""),
                                                rules_file_));
  EXPECT_EQ(save("mine.example", ""), err(kRulesChangedText));
  EXPECT_EQ(domain_routing::load_direct_rules(rules_file_)->zones, (std::set<std::string>{"other.example"}));
}

TEST_F(SaveRulesTest, BusyAndBadTextsAreRefusedWithTheirSentence) {
  load();
  // The text sent next is valid, so the refusal must come from the busy flag, which is tested
  // after parsing.
  set_store_busy(app_.shell(), true);
  EXPECT_EQ(save("a.example", ""), kBusy);
  set_store_busy(app_.shell(), false);
  std::string many;
  // Makes 129 different names, z0 to z128, one more than the 128 the message allows.
  for (int i = 0; i < 129; ++i) many += "z" + std::to_string(i) + ".example\n";
  EXPECT_EQ(save(many, ""), R"(err {"field":"zones","message":"Можно сохранить до 128 записей на вкладку"})");
  // Neither the busy refusal nor the parse error may have created the file.
  EXPECT_FALSE(std::filesystem::exists(rules_file_));
}

}  // namespace
}  // namespace brivel::desktop
