/*
 * Exercises the main window's opening, focusing, closing, quitting and reopening, and its
 * navigation rule, against a fake shell. The fixture supplies that shell, the shared store and an
 * action sink; a test sets flags in the store, calls one function and reads the result from a
 * store copy, the fake window or what the shell recorded. Opening resets several of those flags,
 * so a test that needs them set does it after the window is open. Poisoning the store stands for
 * state that can no longer be read.
 */
#include "desktop/settings_window.h"

#include <gtest/gtest.h>

#include "desktop/desktop_test_support.h"

namespace brivel::desktop {
namespace {

using Emitted = FakeShell::Emitted;

class SettingsWindowTest : public ::testing::Test {
 protected:
  DesktopFixture app_;
  // Refers into app_, so it must stay declared after it: members are initialised in declaration
  // order.
  FakeShell& shell_ = app_.shell();
};

TEST_F(SettingsWindowTest, ANewWindowIsHiddenCentredAndComesForwardOnlyOnceThePageIsReady) {
  ASSERT_TRUE(open_main_window(shell_, true, app_.sink()));
  auto window = shell_.fake_window("main");
  ASSERT_TRUE(window);
  const WindowSettings& settings = window->settings();
  EXPECT_EQ(settings.title, "Brivel");
  EXPECT_EQ(settings.inner_size, (LogicalSize{1120, 780}));
  EXPECT_EQ(settings.min_inner_size, (LogicalSize{760, 560}));
  EXPECT_FALSE(settings.visible);
  EXPECT_TRUE(window->centered());
  EXPECT_TRUE(app_.store_copy().busy);

  // The page is not ready yet, so focusing must leave the window hidden; the only request on
  // record is the centring done at opening.
  focus_main_window(shell_);
  EXPECT_FALSE(window->is_visible());
  EXPECT_TRUE(window->requests == std::vector<std::string>{"center"});

  app_.with_store([](Store& s) { s.page_ready = true; });
  // Hidden and minimised at once: one focus call has to undo both, and bring the application
  // forward too.
  window->minimize();
  focus_main_window(shell_);
  EXPECT_TRUE(shell_.application_shown());
  EXPECT_TRUE(window->is_visible());
  EXPECT_FALSE(window->is_minimized());
  EXPECT_TRUE(window->focused());
}

TEST_F(SettingsWindowTest, TheFrameIsKeptAcrossWindowsAndNeverBelowTheMinimum) {
  auto window = app_.open_ready_window();
  // Both sides are under the minimum of 760 by 560, so both are raised to it; 900 by 700 below is
  // above it and is kept as given.
  window->resize({500, 400});
  EXPECT_EQ(window->frame().size, (LogicalSize{760, 560}));
  window->resize({900, 700});
  EXPECT_TRUE(shell_.request_close("main"));

  ASSERT_TRUE(open_main_window(shell_, false, app_.sink()));
  auto again = shell_.fake_window("main");
  // A remembered frame replaces centring, so the second window takes the size the first one had
  // when it closed.
  EXPECT_FALSE(again->centered());
  EXPECT_EQ(again->frame().size, (LogicalSize{900, 700}));
}

TEST_F(SettingsWindowTest, OpeningResetsThePagesPartOfTheStoreButAnExistingWindowIsOnlyKept) {
  // Each reset field first gets a value other than its cleared one, or the checks below would pass
  // without any reset. The snapshot is set for the opposite reason: it has to survive the opening.
  app_.with_store([](Store& s) {
    s.dirty = true;
    s.page_ready = true;
    s.quit_confirmed = true;
    s.rules_read_error = "broken";
    s.direct_rules = settings::DirectRules{};
    s.last_snapshot = settings::Snapshot{};
  });
  ASSERT_TRUE(open_main_window(shell_, false, app_.sink()));
  Store s = app_.store_copy();
  EXPECT_FALSE(s.dirty || s.page_ready || s.quit_confirmed || s.rules_read_error || s.direct_rules);
  EXPECT_TRUE(s.last_snapshot);
  EXPECT_EQ(s.profile_path, "/data/profile.json");
  // The window already exists, so this call succeeds without making another and the count stays at
  // 1.
  ASSERT_TRUE(open_main_window(shell_, false, app_.sink()));
  EXPECT_EQ(shell_.windows_created, 1);
}

TEST_F(SettingsWindowTest, AWindowThatCannotBeCreatedReturnsTheShellsError) {
  shell_.fail_window_creation = true;
  Result<void> opened = open_main_window(shell_, false, app_.sink());
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().display(), "Не удалось создать окно.");
  EXPECT_FALSE(main_window_exists(shell_));
}

TEST_F(SettingsWindowTest, CloseWithUnsavedChangesAsksThePageAndSavesTheFrameAnyway) {
  auto window = app_.open_ready_window();
  window->resize({1000, 700});
  // Forgets any frame saved so far, so that the check below can be met only by the close request
  // itself.
  shell_.saved_frames.clear();
  app_.with_store([](Store& s) { s.dirty = true; });
  EXPECT_FALSE(shell_.request_close("main"));
  EXPECT_EQ(shell_.emitted(), (std::vector<Emitted>{{"close-requested", "null"}}));
  EXPECT_TRUE(shell_.saved_frames.contains("BrivelWindowSettings"));

  // The same request goes through once nothing is unsaved, and the window is gone.
  app_.with_store([](Store& s) { s.dirty = false; });
  EXPECT_TRUE(shell_.request_close("main"));
  EXPECT_FALSE(main_window_exists(shell_));
}

// The quit gate: rows of (window, page ready, unsaved, confirmed) and what may_quit answers.
TEST_F(SettingsWindowTest, QuitGateMatrix) {
  // A ready page is asked even when nothing is unsaved, so that row answers false and emits; the
  // later confirmed row passes without asking. Unsaved changes refuse the quit silently when there
  // is no window or its page is still loading.
  const struct {
    const char* name;
    bool window, ready, dirty, confirmed;
    bool allowed;
    bool asks_page;
  } rows[] = {
      {"no window, clean", false, false, false, false, true, false},
      {"no window, unsaved", false, false, true, false, false, false},
      {"closed window keeps ready flag, unsaved", false, true, true, false, false, false},
      {"window, page loading, clean", true, false, false, false, true, false},
      {"window, page loading, unsaved", true, false, true, false, false, false},
      {"window, page ready, clean", true, true, false, false, false, true},
      {"window, page ready, confirmed", true, true, false, true, true, false},
      {"no window, confirmed despite unsaved", false, false, true, true, true, false},
  };
  for (const auto& row : rows) {
    // A fixture for each row, so neither a window nor an emitted event carries over into the next
    // one.
    DesktopFixture app;
    if (row.window) {
      ASSERT_TRUE(open_main_window(app.shell(), false, app.sink()));
    }
    // Set after the opening above, which clears these same three flags.
    app.with_store([&](Store& s) {
      s.page_ready = row.ready;
      s.dirty = row.dirty;
      s.quit_confirmed = row.confirmed;
    });
    EXPECT_EQ(may_quit(app.shell()), row.allowed) << row.name;
    EXPECT_EQ(!app.shell().emitted().empty(), row.asks_page) << row.name;
    // Holds for rows that began confirmed as well: may_quit uses the confirmation up, so the next
    // quit is judged afresh.
    EXPECT_FALSE(app.store_copy().quit_confirmed) << row.name << ": a confirmation allows one quit";
  }
}

TEST_F(SettingsWindowTest, APoisonedStoreRefusesOpeningAndQuitAndLetsTheWindowClose) {
  auto window = app_.open_ready_window();
  app_.with_store([](Store& s) { s.dirty = true; });
  // Poisoned only now, because opening a window is itself refused on a poisoned store.
  app_.state().poison();

  Result<void> opened = open_main_window(shell_, false, app_.sink());
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().display(), "Не удалось открыть состояние интерфейса");
  EXPECT_FALSE(may_quit(shell_));
  // These three return nothing, so the test asks only that they come back without bringing the
  // program down.
  set_store_busy(shell_, true);
  install_action_sink(shell_, app_.sink());
  focus_main_window(shell_);
  // Unsaved changes were recorded, yet the close is allowed and the page is not asked: with an
  // unreadable store a refusal would leave a window nobody can close. The frame is still saved.
  EXPECT_TRUE(shell_.request_close("main"));
  EXPECT_TRUE(shell_.emitted().empty());
  EXPECT_TRUE(shell_.saved_frames.contains("BrivelWindowSettings"));
}

TEST_F(SettingsWindowTest, AReopenAsksForTheSettingsThroughTheStoresSinkOnly) {
  reopen_application(shell_);  // no sink yet
  EXPECT_TRUE(app_.actions().empty());
  install_action_sink(shell_, app_.sink());
  reopen_application(shell_);
  EXPECT_EQ(app_.actions(), std::vector<std::string>{"settings"});
  // The sink is reached through the store, so after poisoning a reopen adds nothing and the list
  // keeps its single entry.
  app_.state().poison();
  reopen_application(shell_);
  EXPECT_EQ(app_.actions(), std::vector<std::string>{"settings"});
}

// The match is exact: a missing slash, a capital letter, plain http or an added query each makes
// it another address, which the web view follows itself.
TEST(OnNavigation, OnlyTheProductSitesTwoAddressesGoToTheBrowser) {
  const struct {
    const char* url;
    bool follow;
  } rows[] = {
      {"https://brivel.app/", false},
      {"https://brivel.app/#feedback", false},
      {"https://brivel.app", true},
      {"https://brivel.app/#Feedback", true},
      {"http://brivel.app/", true},
      {"https://brivel.app/?x", true},
      {"brivel://localhost/index.html", true},
  };
  for (const auto& row : rows) {
    std::vector<std::string> opened;
    EXPECT_EQ(on_navigation(row.url, [&](std::string url) { opened.push_back(std::move(url)); }), row.follow)
        << row.url;
    // An address is either followed or handed to the opener, never both: follow false means
    // exactly one call.
    EXPECT_EQ(opened.size(), row.follow ? 0u : 1u) << row.url;
  }
}

TEST_F(SettingsWindowTest, TheWindowsWebViewFollowsItsOwnPages) {
  ASSERT_TRUE(open_main_window(shell_, false, app_.sink()));
  auto window = shell_.fake_window("main");
  EXPECT_TRUE(window->navigate("index.html#/profiles"));
}

}  // namespace
}  // namespace brivel::desktop
