// The joint-mode switch in the controller: the start of the worker, the cancel of a running
// switch, the client status of a joint session and the end read from the helper's output. The
// session file lives in a simulated Mac of the test's own.
#include "controller/controller_switch.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "operation/operation_reports.h"
#include "platform/test_sysroot.h"
#include "profiles/profile_store.h"
#include "session/session_file.h"
#include "controller/fake_controller_ports.h"

namespace brivel::controller {
namespace {

constexpr char kSessionLine[] =
    "BRIVEL_SESSION={\"service\":{\"id\":\"A1\",\"name\":\"Work\"},\"amnezia\":\"utun4\",\"recovery_needed\":false}";

class RecordingLauncher final : public WorkerLauncher {
 public:
  struct Started {
    std::uint64_t generation = 0;
    bool reset = false;
  };
  void start_mode_switch(std::shared_ptr<control::CancelToken> cancel, std::uint64_t generation, bool reset) override {
    switches.push_back({generation, reset});
    last_cancel = std::move(cancel);
  }
  void start_connection_check(std::shared_ptr<control::CancelToken>, std::uint64_t) override {}
  void start_power_change(bool) override {}
  void start_routing_automation(bool, const std::filesystem::path&) override {}
  void open(std::vector<std::string>) override {}

  std::vector<Started> switches;
  std::shared_ptr<control::CancelToken> last_cancel;
};

class ControllerSwitch : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("HOME", "/nonexistent", 1);  // only has to be set: the home is the simulated Mac's
    f_.controller.ports.workers = &launcher_;
    std::filesystem::create_directories(profiles::user_data_dir().value());
  }
  void TearDown() override { ::unsetenv("HOME"); }
  WorkerShared shared() {
    std::lock_guard lock(f_.state().worker_shared->mutex);
    return f_.state().worker_shared->value;
  }
  void finish(std::string text, bool failed = false) {
    f_.handle(event::SwitchFinished{{failed, std::move(text)}, f_.state().generation, std::nullopt});
  }

  platform::TestSysroot mac_;
  FakeController f_;
  RecordingLauncher launcher_;
};

TEST_F(ControllerSwitch, SwitchOnStartsTheWorkerAndAResetCancelsIt) {
  f_.state().generation = 6;
  const auto old_check = f_.state().check_cancel;
  f_.handle(event::Switch{false});
  EXPECT_EQ(f_.state().switch_state, SwitchState::SwitchingOn);
  EXPECT_EQ(f_.state().generation, 7u);
  EXPECT_TRUE(old_check->is_cancelled());
  EXPECT_EQ(shared().generation, 7u);
  EXPECT_EQ(shared().switch_state, SwitchState::SwitchingOn);
  ASSERT_EQ(launcher_.switches.size(), 1u);
  EXPECT_EQ(launcher_.switches[0].generation, 7u);
  EXPECT_FALSE(launcher_.switches[0].reset);
  EXPECT_EQ(f_.state().activity_text, "Проверяю исходное состояние подключений…");

  // A second switch while one runs is not accepted; a reset cancels the running one.
  f_.handle(event::Switch{false});
  EXPECT_EQ(launcher_.switches.size(), 1u);
  f_.handle(event::Switch{true});
  EXPECT_EQ(launcher_.switches.size(), 1u);
  EXPECT_TRUE(f_.state().cancel_requested);
  EXPECT_TRUE(launcher_.last_cancel->is_cancelled());
  EXPECT_EQ(f_.state().report_text, "Отменяю подключение и сбрасываю настройки…");

  // The cancelled switch fails: a reset follows at once, no report for the switch.
  f_.handle(event::SwitchFinished{{true, "Операция отменена"}, 7, std::nullopt});
  EXPECT_TRUE(f_.reports.saved.empty());
  ASSERT_EQ(f_.posted.size(), 1u);
  EXPECT_TRUE(std::get<event::Switch>(f_.posted[0]).reset);
  f_.handle(std::move(f_.posted[0]));
  EXPECT_EQ(f_.state().switch_state, SwitchState::Resetting);
  ASSERT_EQ(launcher_.switches.size(), 2u);
  EXPECT_TRUE(launcher_.switches[1].reset);
}

TEST_F(ControllerSwitch, TheEndIsReadFromTheHelpersMarkers) {
  const struct {
    const char* name;
    std::string text;
    SwitchState state;
    bool session_kept;
    std::string title_part;
    bool save_fails = false, removal_fails = false;
  } cases[] = {
      {"session then reset: the reset wins", std::string("Готово\n") + kSessionLine + "\nx\nBRIVEL_RESET\n", SwitchState::Standard, false, ""},
      {"session", std::string(kSessionLine) + "\r\nГотово\n", SwitchState::Active, true, ""},
      {"no session line", "Готово\n", SwitchState::Standard, false, "Обработчик не подтвердил активную сессию"},
      {"indented reset marker", std::string(" BRIVEL_RESET\n"), SwitchState::Standard, false, "Обработчик не подтвердил активную сессию"},
      {"session not saved", std::string(kSessionLine) + "\n", SwitchState::Active, true,
       "VPN подключены, но сохранить наблюдение не удалось: No space left on device (os error 28)", true, false},
      {"session record not removed", "BRIVEL_RESET\n", SwitchState::Standard, false,
       "Настройки сброшены, но отметка сессии не удалена: Read-only file system (os error 30)", false, true},
  };
  for (const auto& c : cases) {
    f_.state().switch_state = SwitchState::Standard;
    f_.state().session.reset();
    f_.facts.session_file.reset();
    f_.facts.session_save_fails = c.save_fails;
    f_.facts.session_removal_fails = c.removal_fails;
    f_.handle(event::Switch{false});
    finish(c.text);
    EXPECT_EQ(f_.state().switch_state, c.state) << c.name;
    EXPECT_EQ(f_.state().session.has_value(), c.session_kept) << c.name;
    EXPECT_EQ(shared().switch_state, c.state) << c.name;
    // A failed write leaves the record as the row found it: none.
    EXPECT_EQ(f_.facts.session_file.has_value(), c.session_kept && !c.save_fails) << c.name;
    ASSERT_FALSE(f_.reports.saved.empty());
    const settings::OperationReport& report = f_.reports.saved.back();
    EXPECT_NE((report.title + report.body + report.details).find(c.title_part), std::string::npos)
        << c.name << ": " << report.title << " / " << report.body;
  }
}

TEST_F(ControllerSwitch, AFailedSwitchKeepsAnOlderSessionAsResetNeeded) {
  f_.facts.session_file = settings::Session{{"A1", "Work"}, "utun4", true};
  f_.handle(event::Switch{false});
  finish("Операция Brivel (exit status: 1): нет", true);
  EXPECT_EQ(f_.state().switch_state, SwitchState::ResetNeeded);
  ASSERT_TRUE(f_.state().session.has_value());
  EXPECT_TRUE(f_.state().keep_report_texts);
}

// A switch that starts over a known session marks it for recovery first; a record that cannot be
// written is logged and the switch goes on.
TEST_F(ControllerSwitch, AnUnwritableSessionRecordIsLoggedAndTheSwitchGoesOn) {
  f_.state().session = settings::Session{{"A1", "Work"}, "utun4", false};
  f_.facts.session_save_fails = true;
  f_.handle(event::Switch{false});
  EXPECT_EQ(f_.errors, std::vector<std::string>{
                           "Не удалось сохранить состояние сессии: No space left on device (os error 28)"});
  EXPECT_EQ(f_.state().switch_state, SwitchState::SwitchingOn);
  EXPECT_EQ(launcher_.switches.size(), 1u);
}

TEST_F(ControllerSwitch, ClientStatusMovesBetweenTheJointStates) {
  f_.handle(event::Switch{false});
  finish(std::string(kSessionLine) + "\n");
  ASSERT_EQ(f_.state().switch_state, SwitchState::Active);
  const std::uint64_t g = f_.state().generation;
  f_.handle(event::ClientStatus{ClientCode::ConnectedWithoutTunnel, g});
  EXPECT_EQ(f_.state().switch_state, SwitchState::CiscoWithoutAmnezia);
  EXPECT_EQ(shared().switch_state, SwitchState::CiscoWithoutAmnezia);
  const ConnectionView seen = f_.state().cisco_client;
  f_.handle(event::ClientStatus{std::string("scutil failed"), g});
  EXPECT_EQ(f_.state().switch_state, SwitchState::CiscoWithoutAmnezia);
  EXPECT_EQ(f_.state().cisco_client, seen) << "a failed check read neither client";
  f_.handle(event::ClientStatus{ClientCode::ConnectedWithTunnel, g + 1});  // an old monitor pass of another generation
  EXPECT_EQ(f_.state().switch_state, SwitchState::CiscoWithoutAmnezia);
  f_.handle(event::ClientStatus{ClientCode::ConnectedWithTunnel, g});
  EXPECT_EQ(f_.state().switch_state, SwitchState::Active);
  f_.handle(event::ClientStatus{ClientCode::Disconnected, g});
  EXPECT_NE(f_.state().activity_text, "Соединение изменилось · уточняю маршруты…");
  f_.handle(event::ClientStatus{ClientCode::Disconnected, g});
  EXPECT_EQ(f_.state().activity_text, "Соединение изменилось · уточняю маршруты…");
}

// The switch asks for notification permission, marks the page busy while a window exists, and posts
// its progress and its end as "brivel.switch" only while notifications are allowed.
TEST_F(ControllerSwitch, NotifiesAndMarksTheStoreBusyWhileItRuns) {
  f_.window.exists = true;
  f_.state().notifications_allowed = true;
  f_.state().permission_pending = 0;
  f_.handle(event::Switch{false});
  EXPECT_EQ(f_.notifier.permission_requests, 1);
  EXPECT_EQ(f_.state().permission_pending, 1u);
  EXPECT_EQ(f_.window.store_busy, std::vector<bool>{true});
  // A second start while it runs is refused before it asks or marks anything.
  f_.handle(event::Switch{false});
  EXPECT_EQ(f_.notifier.permission_requests, 1);
  EXPECT_EQ(f_.window.store_busy, std::vector<bool>{true});

  const std::uint64_t g = f_.state().generation;
  f_.handle(event::SwitchProgress{
      operation::new_operation_report("Подключаю рабочий VPN…", "Подтвердите действие.", "", settings::Outcome::Running),
      g});
  ASSERT_EQ(f_.notifier.posted.size(), 1u);
  EXPECT_EQ(f_.notifier.posted[0].id, "brivel.switch");
  EXPECT_EQ(f_.notifier.posted[0].report.title, "Подключаю рабочий VPN…");
  EXPECT_EQ(f_.state().report_text, "Подключаю рабочий VPN…\nПодтвердите действие.");
  EXPECT_TRUE(f_.reports.saved.empty()) << "progress is not the last operation";

  finish(std::string(kSessionLine) + "\nBRIVEL_INTERNET_VERIFIED\n");
  EXPECT_EQ(f_.window.store_busy, (std::vector<bool>{true, false}));
  ASSERT_EQ(f_.notifier.posted.size(), 2u);
  EXPECT_EQ(f_.notifier.posted[1].id, "brivel.switch");
  EXPECT_EQ(f_.notifier.posted[1].report.title, "Amnezia + AnyConnect подключены");
  EXPECT_EQ(f_.notifier.posted[1].report.body,
            "Публичный HTTPS через Amnezia проверен. Cisco подключён; DNS и маршруты рабочих ресурсов проверены.");
  ASSERT_EQ(f_.reports.saved.size(), 1u);
  EXPECT_EQ(f_.reports.saved[0].title, "Amnezia + AnyConnect подключены");
  EXPECT_EQ(f_.state().journal.size(), 2u);

  // Without a window and with notifications refused: still the request, but no post and no busy flag.
  f_.window.exists = false;
  f_.state().notifications_allowed = false;
  f_.handle(event::Switch{true});
  f_.handle(event::SwitchProgress{
      operation::new_operation_report("Возвращаю стандартный режим…", "", "", settings::Outcome::Running),
      f_.state().generation});
  finish("BRIVEL_RESET\n");
  EXPECT_EQ(f_.notifier.permission_requests, 2);
  EXPECT_EQ(f_.state().permission_pending, 2u);
  EXPECT_EQ(f_.notifier.posted.size(), 2u);
  EXPECT_EQ(f_.window.store_busy.size(), 2u);
  EXPECT_EQ(f_.reports.saved.back().title, "Включён стандартный режим");
  EXPECT_EQ(f_.state().journal.size(), 4u);
}

// A cancelled switch hands over to its reset without clearing the busy flag in between: the page
// stays busy until the reset ends, and the cancelled switch posts no notification of its own.
TEST_F(ControllerSwitch, ACancelledSwitchStaysBusyUntilItsResetEnds) {
  f_.window.exists = true;
  f_.state().notifications_allowed = true;
  f_.handle(event::Switch{false});
  f_.handle(event::Switch{true});
  f_.handle(event::SwitchFinished{{true, "Операция отменена"}, f_.state().generation, std::nullopt});
  ASSERT_EQ(f_.posted.size(), 1u);
  f_.handle(std::move(f_.posted[0]));
  EXPECT_EQ(f_.window.store_busy, (std::vector<bool>{true, true}));
  EXPECT_TRUE(f_.notifier.posted.empty());
  finish("BRIVEL_RESET\n");
  EXPECT_EQ(f_.window.store_busy, (std::vector<bool>{true, true, false}));
  ASSERT_EQ(f_.notifier.posted.size(), 1u);
  EXPECT_EQ(f_.notifier.posted[0].report.title, "Включён стандартный режим");
  EXPECT_EQ(f_.notifier.permission_requests, 2);
}

}  // namespace
}  // namespace brivel::controller
