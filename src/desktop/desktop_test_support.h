#pragma once
// Test support: a FakeShell built as the application builds its shell (Store, menu, window events,
// an optional command handler), a recording action sink and the shared Snapshot golden file.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json_record.h"
#include "desktop/app_menu.h"
#include "desktop/settings_window.h"
#include "tests/fake_shell/fake_shell.h"
#include "desktop/store.h"
#include "settings/model/testdata_reader.h"

namespace brivel::desktop {

class DesktopFixture {
 public:
  explicit DesktopFixture(CommandHandler handler = {}, std::filesystem::path profile_path = "/data/profile.json") {
    AppBuilder builder;
    state_ = make_desktop_state(std::move(profile_path));
    builder.state.manage(state_);
    builder.menu_factory = build_app_menu;
    builder.menu_event_handlers.push_back(on_app_menu_event);
    builder.command_handler = std::move(handler);
    builder.window_event_handlers.push_back(on_window_event);
    auto built = FakeShell::build(std::move(builder));
    EXPECT_TRUE(built);
    shell_ = std::move(*built);
  }

  FakeShell& shell() { return *shell_; }
  DesktopState& state() { return *state_; }
  // Runs `change` on the Store under its lock.
  template <class F>
  void with_store(F change) {
    auto store = state_->lock();
    ASSERT_TRUE(store);
    change(**store);
  }
  Store store_copy() {
    auto store = state_->lock();
    EXPECT_TRUE(store);
    return **store;
  }

  ActionSink sink() {
    return [this](std::string action) {
      std::lock_guard lock(actions_mutex_);
      actions_.push_back(std::move(action));
    };
  }
  std::vector<std::string> actions() {
    std::lock_guard lock(actions_mutex_);
    return actions_;
  }
  // The window "main" as the controller opens it, its page started and ready.
  std::shared_ptr<FakeWindow> open_ready_window() {
    EXPECT_TRUE(open_main_window(*shell_, false, sink()));
    with_store([](Store& s) { s.page_ready = true; });
    return shell_->fake_window("main");
  }

 private:
  std::shared_ptr<DesktopState> state_;
  std::unique_ptr<FakeShell> shell_;
  std::mutex actions_mutex_;
  std::vector<std::string> actions_;
};

inline std::string golden_snapshot_text() { return settings::read_testdata("snapshot.compact.json"); }

inline settings::Snapshot golden_snapshot() {
  Result<settings::Snapshot> snapshot = json::read_record<settings::Snapshot>(golden_snapshot_text());
  EXPECT_TRUE(snapshot) << snapshot.error().chain();
  return snapshot ? *snapshot : settings::Snapshot{};
}

}  // namespace brivel::desktop
