// The pass and its refresh: events fed to a controller whose ports record every call.
#include "controller/controller.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/product.h"
#include "controller/fake_controller_ports.h"

namespace brivel::controller {
namespace {

using namespace std::chrono_literals;
using desktop::runtime::ExitRequest;
using desktop::runtime::Wake;
using settings::PowerState;
using Shown = FakeTray::Shown;
using A = AmneziaState;
using Tray = TrayState;
using V = VpnState;

// A fresh state already counts as waiting for permission, so this text appears unless a test sets
// permission_pending to 0 or arranges something that ranks above it.
constexpr std::string_view kNoNotificationsYet = "Ожидаю разрешение на уведомления…";

// With the service not ready, the refresh takes its texts from the power state and the running
// operation instead of the connection view. The usual activity chain is bypassed too: the
// "stopped" row expects no activity although a fresh state is still waiting for notification
// permission.
TEST(ControllerRefresh, MenuPowerTitleAndTrayWhileTheServiceIsNotReady) {
  const struct {
    const char* name;
    PowerState power;
    // The direction being switched to, none when no power change is under way. Together with
    // operation set it selects the progress text, which then serves as both activity and tooltip.
    std::optional<bool> target;
    bool operation;
    // Anything but Standard here stands for a joint switch in progress. The last row shows that it
    // disables the menu items yet leaves the title and text of the stopped service as they are.
    SwitchState switch_state;
    bool enabled;
    std::string title;
    Shown shown;
    std::string power_action;
  } cases[] = {
      {"stopped", PowerState::Stopped, {}, false, SwitchState::Standard, true, "Запустить службу", {TrayState::VpnOff, {}, "Brivel выключена"}, "power-on"},
      {"starting", PowerState::Starting, {}, false, SwitchState::Standard, true, "Повторить включение",
       {TrayState::VpnOff, {}, "Включение не завершено"}, "power-on"},
      {"restoring", PowerState::Restoring, {}, false, SwitchState::Standard, true, "Завершить выключение",
       {TrayState::VpnOff, {}, "Выключение не завершено"}, "power-off"},
      {"switching on", PowerState::Stopped, true, true, SwitchState::Standard, false, "Запустить службу",
       {TrayState::VpnOff, "Включаем Brivel…", "Включаем Brivel…"}, "power-on"},
      {"switching off", PowerState::Running, false, true, SwitchState::Standard, false, "Остановить службу",
       {TrayState::VpnOff, "Останавливаем службу и восстанавливаем сеть…", "Останавливаем службу и восстанавливаем сеть…"},
       "power-off"},
      {"a joint switch runs", PowerState::Stopped, {}, false, SwitchState::SwitchingOn, false, "Запустить службу",
       {TrayState::VpnOff, {}, "Brivel выключена"}, "power-on"},
  };
  for (const auto& c : cases) {
    FakeController f;
    f.state().power_state = c.power;
    f.state().power_target = c.target;
    f.state().operation_running = c.operation;
    f.state().switch_state = c.switch_state;
    f.state().baseline = Baseline{f.now(), {}};  // would wake, but a service not ready never does
    EXPECT_EQ(f.handle(event::Tick{}), Wake{}) << c.name;
    // Comparing the whole map proves two things at once: power and quit share one enabled flag,
    // and the refresh touched no other menu item.
    EXPECT_EQ(f.tray.enabled, (std::map<std::string, bool>{{"power", c.enabled}, {"quit", c.enabled}})) << c.name;
    EXPECT_EQ(f.tray.titles["power"], c.title) << c.name;
    // Comparing against a one-element vector also fails if a single event refreshes the tray
    // twice.
    EXPECT_EQ(f.tray.shown, std::vector<Shown>{c.shown}) << c.name;
    ASSERT_EQ(f.desktop.emitted.size(), 1u) << c.name;
    // Until the service is ready the desktop gets the reduced form of the state. The ready case
    // further down expects full to be true.
    EXPECT_FALSE(f.desktop.emitted[0].full) << c.name;
    EXPECT_EQ(f.desktop.emitted[0].power.status, c.shown.text) << c.name;
    EXPECT_EQ(f.desktop.emitted[0].power.action, c.power_action) << c.name;
  }
}

// The first tick finds an empty title, which differs from the wanted one, and sets it. The second
// reads back the same text and must leave it alone, so two passes give one set.
TEST(ControllerRefresh, PowerTitleIsSetOnlyWhenItDiffers) {
  FakeController f;
  f.handle(event::Tick{});
  f.handle(event::Tick{});
  EXPECT_EQ(f.tray.title_sets, 1);
  EXPECT_EQ(f.tray.titles["power"], "Остановить службу");
}

// The two ticks take the two branches of the refresh, Restoring being not ready and Running being
// ready. In both the tooltip is the warning alone, without the tray state title that otherwise
// comes first.
TEST(ControllerRefresh, PowerWarningReplacesTheTextWhetherReadyOrNot) {
  FakeController f;
  f.state().power_warning = "Не удалось прочитать состояние службы: Permission denied (os error 13)";
  f.state().power_state = PowerState::Restoring;
  f.handle(event::Tick{});
  f.state().power_state = PowerState::Running;
  f.handle(event::Tick{});
  ASSERT_EQ(f.tray.shown.size(), 2u);
  EXPECT_EQ(f.tray.shown[0].text, *f.state().power_warning);
  EXPECT_EQ(f.tray.shown[1].text, *f.state().power_warning);
}

// These four fields are together what BothConfirmed asks of the status. The table in the next test
// spoils them one at a time, so a new condition for confirmation needs its value here and a row of
// its own there.
settings::Status confirmed_status() {
  settings::Status status;
  status.version = std::string(kVersion);
  status.ready = true;
  status.public_zones_active = true;
  status.mode = settings::RoutingMode::Together;
  return status;
}

// The connection view picks the state first, and the status matters only once both VPNs are up.
// With Cisco connected and the tunnel up, one wrong status field lowers BothConfirmed to
// BothUnconfirmed; with just one side up the same good status changes nothing.
TEST(ControllerRefresh, TrayStateFromTheConnectionViewAndTheStatus) {
  const settings::Status confirmed = confirmed_status();
  settings::Status old_version = confirmed;
  // Must differ from kVersion, or the row that uses it would be confirmed.
  old_version.version = "0.2.43";
  settings::Status scoped = confirmed;
  scoped.mode = settings::RoutingMode::Scoped;
  settings::Status not_ready = confirmed;
  not_ready.ready = false;
  settings::Status no_public_zones = confirmed;
  no_public_zones.public_zones_active = false;
  const struct {
    VpnState vpn_state;
    AmneziaState amnezia;
    settings::Status status;
    TrayState expected;
  } cases[] = {
      {V::Connected, A::TunnelUp, confirmed, Tray::BothConfirmed},
      {V::Connected, A::TunnelUp, old_version, Tray::BothUnconfirmed},
      {V::Connected, A::TunnelUp, scoped, Tray::BothUnconfirmed},
      {V::Connected, A::TunnelUp, not_ready, Tray::BothUnconfirmed},
      {V::Connected, A::TunnelUp, no_public_zones, Tray::BothUnconfirmed},
      {V::Connected, A::NoUsableTunnel, confirmed, Tray::CiscoOnly},
      {V::Connected, A::NotSeen, confirmed, Tray::CiscoOnly},
      {V::Disconnected, A::TunnelUp, confirmed, Tray::AmneziaOnly},
      {V::Connecting, A::TunnelUp, confirmed, Tray::AmneziaOnly},
      {V::Unknown, A::NotSeen, confirmed, Tray::VpnOff},
      {V::Reasserting, A::NoUsableTunnel, confirmed, Tray::VpnOff},
      {V::Unknown, A::TunnelUp, confirmed, Tray::VpnOff},  // Cisco unread: the tunnel alone is not confirmed
  };
  for (const auto& c : cases) {
    FakeController f;
    f.state().cisco_client.vpn_state = c.vpn_state;
    f.state().cisco_client.amnezia = c.amnezia;
    f.state().status = c.status;
    // Two lines on purpose: the tooltip has to carry the whole report beneath the state title, not
    // just its first line.
    f.state().report_text = "Результат проверки подключений\nVPN не подключены";
    f.handle(event::Tick{});
    ASSERT_EQ(f.tray.shown.size(), 1u);
    // The enum values are printed as integers to identify the failing row, since the rows have no
    // names.
    EXPECT_EQ(f.tray.shown[0].tray_state, c.expected) << int(c.vpn_state) << "/" << int(c.amnezia);
    EXPECT_EQ(f.tray.shown[0].text, std::string(tray_state_title(c.expected)) + "\n" + f.state().report_text);
    ASSERT_EQ(f.desktop.emitted.size(), 1u);
    EXPECT_TRUE(f.desktop.emitted[0].full);
    EXPECT_EQ(f.desktop.emitted[0].power.status, "Brivel включена");
  }
  // The loop builds its expected text with tray_state_title itself, so a wrong title would pass
  // there unnoticed. The literals here pin the wording of the five states.
  EXPECT_EQ(tray_state_title(TrayState::VpnOff), "VPN отключены");
  EXPECT_EQ(tray_state_title(TrayState::CiscoOnly), "Подключён корпоративный VPN");
  EXPECT_EQ(tray_state_title(TrayState::AmneziaOnly), "Подключена только AmneziaVPN");
  EXPECT_EQ(tray_state_title(TrayState::BothUnconfirmed), "Оба VPN подключены · правила ещё не подтверждены");
  EXPECT_EQ(tray_state_title(TrayState::BothConfirmed), "Оба VPN подключены · доменные правила подтверждены");
}

// Three ticks on one controller: advice from the baseline, then the plain report while a change
// settles, then the plain report again because of age. The title line stays the same throughout,
// so only the second line tells the cases apart.
TEST(ControllerRefresh, TooltipShowsTheAdviceOfAFreshSettledBaseline) {
  FakeController f;
  f.state().report_text = "Проверяю подключения…";
  f.state().switch_state = SwitchState::ResetNeeded;  // an earlier session is being checked: always advised
  f.state().baseline = Baseline{f.now(), {}};
  f.handle(event::Tick{});
  f.state().debounce.candidate_since = f.now();  // a change is settling
  f.handle(event::Tick{});
  // Cleared before the clock moves, so that age is the only reason left for the third tick to fall
  // back to the report.
  f.state().debounce.candidate_since.reset();
  // Exactly 90 s already counts as too old, which agrees with the wake test, where a baseline of
  // that age no longer schedules anything.
  f.clock.advance(90s);  // the baseline is too old
  f.handle(event::Tick{});
  ASSERT_EQ(f.tray.shown.size(), 3u);
  EXPECT_EQ(f.tray.shown[0].text, "VPN отключены\nСессия VPN не завершена");
  EXPECT_EQ(f.tray.shown[1].text, "VPN отключены\nПроверяю подключения…");
  EXPECT_EQ(f.tray.shown[2].text, "VPN отключены\nПроверяю подключения…");
}

// Most rows leave the defaults in place, permission and first check both pending, so a row also
// proves that its own text outranks those two. From the top the order is: switch, routing
// automation, check, settling rules, then permission; services loading and the test notification
// come after permission but before the first check, and probe phases come last.
TEST(ControllerRefresh, ActivityTextByTheFirstThatApplies) {
  const struct {
    const char* name;
    std::function<void(ControllerState&, SteadyTime)> arrange;
    std::optional<std::string> activity;
  } cases[] = {
      {"the start", [](ControllerState&, SteadyTime) {}, std::string(kNoNotificationsYet)},
      {"nothing to do",
       [](ControllerState& s, SteadyTime) {
         // Both defaults have to be cleared before no activity is left; clearing only the
         // permission gives the first check text of the next row.
         s.permission_pending = 0;
         s.first_check_pending = false;
       },
       std::nullopt},
      {"first check", [](ControllerState& s, SteadyTime) { s.permission_pending = 0; },
       "Проверяю исходное состояние подключений…"},
      {"a switch shows its report",
       [](ControllerState& s, SteadyTime) {
         // operation_running is set as well, so this row shows the switch report beating the
         // routing automation text. The report is used whole, line break included.
         s.switch_state = SwitchState::SwitchingOn;
         s.report_text = "Включаю режим\nПодождите";
         s.operation_running = true;
       },
       "Включаю режим\nПодождите"},
      {"routing automation", [](ControllerState& s, SteadyTime) { s.operation_running = true; },
       "Настраиваю доменную маршрутизацию…"},
      {"check", [](ControllerState& s, SteadyTime) { s.check_running = true; }, "Проверяю подключения…"},
      {"rules settling", [](ControllerState& s, SteadyTime now) { s.status_since = StatusSince{"k", now - 14s}; },
       "Ожидаю подтверждения правил и подключений…"},
      {"rules settled long ago",
       [](ControllerState& s, SteadyTime now) {
         // One second more than the row above. At 14 s the rules are still settling; at 15 s they
         // are not, and the lower-ranked loading text gets through.
         s.status_since = StatusSince{"k", now - 15s};
         s.permission_pending = 0;
         s.services_loading = 1;
       },
       "Загружаю список подключений…"},
      {"test notification",
       [](ControllerState& s, SteadyTime) {
         // first_check_pending stays true here, so the test notification is shown to win over the
         // first check.
         s.permission_pending = 0;
         s.test_pending = 1;
       },
       "Отправляю проверочное уведомление…"},
      {"a probe phase begun half a second ago",
       [](ControllerState& s, SteadyTime now) {
         s.permission_pending = 0;
         s.first_check_pending = false;
         // A phase is shown only after it has lasted 400 ms, which keeps quick probes from
         // flashing by. At 500 ms the connectivity phase qualifies, while the status phase, at 100
         // ms, does not yet.
         s.phases[{CheckPhase::Connectivity, 0}] = now - 500ms;
         s.phases[{CheckPhase::Status, 0}] = now - 100ms;
       },
       "Проверяю доступность HTTPS…"},
  };
  for (const auto& c : cases) {
    FakeController f;
    c.arrange(f.state(), f.now());
    f.handle(event::Tick{});
    ASSERT_EQ(f.tray.shown.size(), 1u) << c.name;
    EXPECT_EQ(f.tray.shown[0].activity, c.activity) << c.name;
  }
}

// Each step adds a source that falls due sooner than the previous one, so the result shows the
// minimum being taken and not the latest addition.
TEST(ControllerRefresh, NextWakeIsTheEarliestPendingInstant) {
  FakeController f;
  f.state().permission_pending = 0;
  f.state().first_check_pending = false;
  EXPECT_EQ(f.handle(event::Tick{}), Wake{});  // nothing pending: the timer waits

  // The clock is not advanced in this test, so this instant stays the present for all the
  // expectations below.
  const SteadyTime now = f.now();
  // A baseline expires at 90 s; at an age of 80 s it has 10 s left, hence the wake at now + 10s.
  f.state().baseline = Baseline{now - 80s, {}};
  EXPECT_EQ(f.handle(event::Tick{}), Wake{now + 10s});
  // The settling period is 15 s, so 5 s remain and this beats the baseline.
  f.state().status_since = StatusSince{"k", now - 10s};
  EXPECT_EQ(f.handle(event::Tick{}), Wake{now + 5s});
  // Sent as an event instead of written into the state, so that the pass stamps the start itself.
  // The phase becomes visible 400 ms later, and that is the wake expected next.
  f.handle(event::StatusPhase{0, CheckPhase::Status});
  EXPECT_EQ(f.handle(event::Tick{}), Wake{now + 400ms});

  // Past instants are left out.
  f.state().phases.clear();
  // Due exactly now: 90 s old against a limit of 90 s, and 15 s against 15 s below. An instant
  // equal to the present counts as past; scheduling it would wake the controller again at once.
  f.state().baseline = Baseline{now - 90s, {}};
  f.state().status_since = StatusSince{"k", now - 15s};
  EXPECT_EQ(f.handle(event::Tick{}), Wake{});
}

TEST(ControllerPass, PhasesAreRecordedAndTheirResultsRemoveThemWhateverTheGeneration) {
  FakeController f;
  // The events below carry both 3 and 2, so the phase table has to keep entries of different
  // generations side by side, under keys made of phase and generation.
  f.state().generation = 3;
  f.handle(event::StatusPhase{3, CheckPhase::JointSession});
  f.handle(event::StatusPhase{2, CheckPhase::Status});  // a monitor still on the old generation
  f.handle(event::StatusPhase{3, CheckPhase::Connectivity});
  EXPECT_EQ(f.state().phases.size(), 3u);

  // Long enough for the recorded phases to become visible, yet the permission text is still
  // expected, because it ranks above them.
  f.clock.advance(400ms);
  f.tray.shown.clear();
  f.handle(event::Tick{});
  EXPECT_EQ(f.tray.shown.at(0).activity, std::string(kNoNotificationsYet));

  f.handle(event::ClientStatus{ClientCode::ConnectedWithTunnel, 3});
  // The result is ignored as outdated but must still take away the status phase of generation 2.
  // Otherwise that entry would stay in the table, and the check for empty phases below would fail.
  f.handle(event::CheckResult{std::string("Нет сети"), std::nullopt, 2});  // an old generation, dropped
  EXPECT_FALSE(f.state().first_check_pending);
  // Ends a phase that will bring no result, here the last of the three still recorded.
  f.handle(event::PhaseAbandoned{3, CheckPhase::Connectivity});
  EXPECT_TRUE(f.state().phases.empty());
  EXPECT_EQ(f.handle(event::Tick{}), Wake{});
  // A dropped event still refreshes.
  EXPECT_EQ(f.desktop.emitted.size(), 8u);
}

TEST(ControllerPass, AProbeOfAnotherNetworkOrTooOldStillRemovesItsPhase) {
  FakeController f;
  f.handle(event::StatusPhase{0, CheckPhase::Connectivity});
  // The measurement is 91 s old and so of no use, but its generation, 0, matches the phase
  // recorded above, which is enough to remove that entry.
  f.handle(event::ProbeResult{"", std::string("x"), f.now() - 91s, {}, 0});
  EXPECT_TRUE(f.state().phases.empty());
}

TEST(ControllerPass, WhileAnInstallRunsEveryEventIsDroppedWithoutRefresh) {
  FakeController f;
  // The pass asks this before it looks at the event, so not even the phase bookkeeping happens:
  // the StatusPhase below leaves the table empty.
  f.updates.installing_now = true;
  f.handle(event::Power{false});
  f.handle(event::StatusPhase{0, CheckPhase::JointSession});
  f.handle(event::Tick{});
  EXPECT_TRUE(f.state().phases.empty());
  EXPECT_TRUE(f.tray.shown.empty());
  EXPECT_TRUE(f.desktop.emitted.empty());
}

// Each refused attempt still ends in a refresh, and the one that starts the install does not. Four
// events therefore give three tray updates.
TEST(ControllerPass, AnUpdateWaitsForCleanSettingsAndNothingRunning) {
  FakeController f;
  f.updates.pending = true;
  f.desktop.dirty = true;
  f.handle(event::UpdateReady{});
  EXPECT_EQ(f.updates.starts, 0);
  EXPECT_EQ(f.tray.shown.size(), 1u);

  f.desktop.dirty = std::nullopt;  // poisoned Store: skipped the same way
  f.handle(event::UpdateReady{});
  f.desktop.dirty = false;
  f.state().check_running = true;
  f.handle(event::UpdateReady{});
  EXPECT_EQ(f.updates.starts, 0);

  f.state().check_running = false;
  // The action by this name leads to the same start as the UpdateReady event, under the same
  // conditions.
  f.handle(event::Action{"update-ready"});
  EXPECT_EQ(f.updates.starts, 1);
  EXPECT_EQ(f.updates.message, "Устанавливаю Brivel 0.2.45…");
  EXPECT_EQ(f.tray.shown.size(), 3u);  // the pass that started the install ended there
}

TEST(ControllerPass, ABusyUpdateStateLetsTheRefreshGoOnUnlessItInstalls) {
  FakeController f;
  // With installing_now left false, the fake answers a start request with Busy and not
  // BusyInstalling, and that must not cut the pass short.
  f.updates.busy = true;
  f.handle(event::Tick{});
  EXPECT_EQ(f.tray.shown.size(), 1u);
}

TEST(ControllerPass, AnInstalledUpdateReleasesTheLockAndRestartsWithoutRefresh) {
  FakeController f;
  // A pipe supplies a real descriptor, so the test can ask the kernel whether it was closed
  // instead of trusting the wrapper. The read end passes to app_lock, which then owns it.
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  f.state().app_lock = platform::UniqueFd(fds[0]);
  f.handle(event::UpdateInstalled{});
  EXPECT_FALSE(f.state().app_lock);
  // F_GETFD fails with -1 on a closed descriptor. This holds only while nothing reopens the same
  // number, so avoid opening files between the event and this line.
  EXPECT_EQ(fcntl(fds[0], F_GETFD), -1);
  EXPECT_TRUE(f.state().restarting);
  EXPECT_EQ(f.application.restarts, 1);
  EXPECT_TRUE(f.tray.shown.empty());
  // The write end was never handed over, so the test closes it itself.
  close(fds[1]);
}

TEST(ControllerPass, APendingReportIsShownSavedAndJournalled) {
  FakeController f;
  f.state().pending_report =
      settings::OperationReport{"Не удалось открыть настройки", "Проверьте доступ к файлу профиля.", "x",
                                settings::Outcome::Error, 5};
  // A failed save is logged and nothing more: the report is still shown and journalled, and it is
  // cleared from pending, so the next pass does not try again.
  f.reports.fail = true;
  f.handle(event::Tick{});
  EXPECT_EQ(f.state().activity_text, "Не удалось открыть настройки");
  EXPECT_EQ(f.state().report_text, "Не удалось открыть настройки\nПроверьте доступ к файлу профиля.");
  EXPECT_EQ(f.errors,
            std::vector<std::string>{"Не удалось сохранить отчёт: No space left on device (os error 28)"});
  ASSERT_EQ(f.state().journal.size(), 1u);
  EXPECT_EQ(f.state().journal[0].title, "Не удалось открыть настройки");
  EXPECT_FALSE(f.state().pending_report);
  f.reports.fail = false;
  // The same report is queued a second time, now with a working store. The journal grows to two
  // entries because equal reports are not merged, while only this second save reaches the store.
  f.state().pending_report = f.state().journal[0];
  f.handle(event::Tick{});
  EXPECT_EQ(f.reports.saved.size(), 1u);
  EXPECT_EQ(f.state().journal.size(), 2u);
}

// The flag is an atomic behind a pointer, brought up to date by the pass and not by whoever
// changes check_running, so a tick is needed after each change.
TEST(ControllerPass, OperationBusyFollowsRunningWorkWhileReady) {
  FakeController f;
  f.state().check_running = true;
  f.handle(event::Tick{});
  EXPECT_TRUE(f.state().operation_busy->load());
  f.state().check_running = false;
  f.handle(event::Tick{});
  EXPECT_FALSE(f.state().operation_busy->load());
}

}  // namespace
}  // namespace brivel::controller
