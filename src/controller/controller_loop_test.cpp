// The controller on the headless loop: what the start posts is handled after the Ready tick, and
// the wake-up a pass asks for comes back from the timer as a Tick.
#include "controller/controller_loop.h"

#include <gtest/gtest.h>

#include "controller/loop/headless_event_loop.h"
#include "controller/fake_controller_ports.h"

namespace brivel::controller {
namespace {

// Forwards each call to the FakeTray and asks the loop to exit during the draw numbered
// `exit_after`. This is how the test gets run_event_loop to return, and the recorded draws stay
// readable afterwards.
class ExitingTray final : public TrayPort {
 public:
  ExitingTray(FakeTray& inner, desktop::runtime::EventLoop& loop, std::size_t exit_after)
      : inner_(inner), loop_(loop), exit_after_(exit_after) {}
  void show_tray_state(TrayState tray_state, std::optional<std::string_view> activity,
                       std::string_view text) override {
    inner_.show_tray_state(tray_state, activity, text);
    // Compared after the forward, so the current draw is already counted: with 3, the exit is
    // requested inside the third draw.
    if (inner_.shown.size() == exit_after_) loop_.request_exit(0);
  }
  void set_item_enabled(std::string_view id, bool on) override { inner_.set_item_enabled(id, on); }
  std::string item_title(std::string_view id) const override { return inner_.item_title(id); }
  void set_item_title(std::string_view id, std::string_view title) override { inner_.set_item_title(id, title); }

 private:
  FakeTray& inner_;
  desktop::runtime::EventLoop& loop_;
  std::size_t exit_after_;
};

TEST(ControllerLoop, StartEventsFollowTheReadyTickAndAskedWakeUpsReturnAsTicks) {
  desktop::runtime::HeadlessEventLoop loop;
  ControllerContext context = new_controller_context(loop);
  FakeTray tray;
  // Three draws are expected. If the timer's Tick never came, only two would be recorded and
  // nothing here would ask the loop to end.
  ExitingTray exiting(tray, loop, 3);
  FakeReports reports;
  Controller controller;
  controller.state.power_state = settings::PowerState::Running;
  controller.state.permission_pending = 0;
  controller.state.first_check_pending = false;
  // The clock and the reports are the two required ports; ports left null are skipped by the pass.
  controller.ports.clock = &platform::real_clock();
  controller.ports.tray = &exiting;
  controller.ports.reports = &reports;
  controller.ports.log_error = [](std::string_view) {};

  // Posted before the loop runs, as the start and early monitors do.
  ASSERT_TRUE(clone_controller_handle(context).post(event::StatusPhase{0, CheckPhase::Status}));
  // The controller is moved into the loop, so the checks below read the tray, a local that
  // outlives it.
  ASSERT_TRUE(run_event_loop(std::move(context), std::move(controller), [] {}));

  // Ready's Tick, the phase (its wake-up 0.4 s later), then the timer's Tick showing the phase.
  ASSERT_EQ(tray.shown.size(), 3u);
  EXPECT_EQ(tray.shown[0].activity, std::nullopt);
  EXPECT_EQ(tray.shown[1].activity, std::nullopt);
  EXPECT_EQ(tray.shown[2].activity, "Обновляю состояние подключений…");
}

// No loop runs here: the events stay in the channel until the test takes them out itself.
TEST(ControllerLoop, SendingClosuresPostTheirEventsAndTheOnceFormsOnlyOnce) {
  desktop::runtime::HeadlessEventLoop loop;
  ControllerContext context = new_controller_context(loop);
  send_action(clone_controller_handle(context))("quit");
  send_update_event(clone_controller_handle(context))(false);
  send_update_event(clone_controller_handle(context))(true);
  send_notification_event(clone_controller_handle(context))(event::Notification{event::CorporateAccessOpened{}});
  // Kept in a variable because the once rule belongs to one closure; a second closure would hold
  // its own handle and post again.
  const auto action = send_action_once(clone_controller_handle(context));
  action("settings");
  action("settings");
  const auto update = send_update_event_once(clone_controller_handle(context));
  update(true);
  update(true);
  send_notification_event_once(clone_controller_handle(context))(event::Notification{event::NotificationOpened{"a", "b"}});

  std::vector<std::size_t> kinds;
  std::vector<std::string> actions;
  // An empty channel gives none, which ends the drain.
  while (std::optional<ControllerEvent> next = context.receiver.try_take()) {
    kinds.push_back(next->index());
    if (const auto* posted = std::get_if<event::Action>(&*next)) actions.push_back(posted->id);
  }
  // The numbers are positions in the ControllerEvent variant: 2 is Action, 0 UpdateReady, 1
  // UpdateInstalled, 11 Notification. Reordering its alternatives changes them. Nine calls leave
  // seven events, as the repeated `action` and `update` calls post nothing.
  EXPECT_EQ(kinds, (std::vector<std::size_t>{2, 0, 1, 11, 2, 1, 11}));
  EXPECT_EQ(actions, (std::vector<std::string>{"quit", "settings"}));
}

}  // namespace
}  // namespace brivel::controller
