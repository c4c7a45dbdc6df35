// Scenarios of the handlers: event sequences fed to a fake-clock controller whose ports record the
// journal, the notifications, the workers started and the texts shown.
#include "controller/controller_handlers.h"

#include <gtest/gtest.h>

#include "core/product.h"

#include "controller/fake_controller_ports.h"

namespace brivel::controller {
namespace {

using namespace std::chrono_literals;
using desktop::runtime::ExitRequest;
using settings::Outcome;
using settings::PowerState;

// A controller with the service running and a fresh, ready routing status.
struct HandlerWorld {
  // Facts and state start with the same status, so a first result sees no changed message and
  // journals nothing. The current version and time make the status count as fresh.
  HandlerWorld() {
    fake.facts.status.message = "Правила применены";
    fake.facts.status.ready = true;
    fake.facts.status.version = std::string(kVersion);
    fake.facts.status.updated_at = wall_seconds();
    fake.state().status = fake.facts.status;
    fake.state().routing_enabled = true;
    fake.state().routing_supported = true;
  }
  // The status keeps its time as whole seconds since the epoch, so tests derive fresh and stale
  // times from the fake clock through this.
  std::uint64_t wall_seconds() const {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(fake.clock.wall_now().time_since_epoch()).count());
  }
  // Handles the event, then every event the controller posted to itself, as the drain does.
  desktop::runtime::Wake drain(ControllerEvent event) {
    desktop::runtime::Wake wake = fake.handle(std::move(event));
    while (!fake.posted.empty()) {
      // Taken off the queue before it is handled, because handling it may post more events to the
      // same queue. The wake returned is that of the last event.
      ControllerEvent next = std::move(fake.posted.front());
      fake.posted.erase(fake.posted.begin());
      wake = fake.handle(std::move(next));
    }
    return wake;
  }
  // The newest entry comes first, so expected lists read backwards in time.
  std::vector<std::string> journal_titles() const {
    std::vector<std::string> titles;
    for (const auto& report : fake.controller.state.journal) titles.push_back(report.title);
    return titles;
  }
  std::vector<std::string> notified_ids() const {
    std::vector<std::string> ids;
    for (const auto& posted : fake.notifier.posted) ids.push_back(posted.id);
    return ids;
  }
  // amnezia_observed is set so that a missing tunnel means "looked and found none" and not "could
  // not look".
  static network::NetworkDiagnostics diagnostics(std::string anyconnect = "Disconnected") {
    network::NetworkDiagnostics d;
    d.anyconnect = std::move(anyconnect);
    d.amnezia_observed = true;
    return d;
  }
  // Without a probe this is what the monitor delivers. The generation is taken at the call, so
  // build the result after the event that changes it, or it is stale.
  event::CheckResult monitor_result() { return {diagnostics(), std::nullopt, fake.state().generation}; }
  static network::NetworkState network(std::string service) {
    network::NetworkState state;
    state.primary_service = std::move(service);
    return state;
  }

  FakeController fake;
};

// Tests with tables of independent cases use a plain TEST and build a HandlerWorld per case
// instead, so that no state carries over.
struct HandlerTest : ::testing::Test, HandlerWorld {};

// Follows a switch-off from the menu press through the posted Power event to the finished worker,
// with a joint session and a failing resource in place that must both be gone.
TEST_F(HandlerTest, PowerOffThroughTheMenuStopsMonitoringAndEndsTheSession) {
  fake.state().switch_state = SwitchState::Active;
  fake.state().session = settings::Session{};
  fake.state().resources.push_back({"vpn.corp.example", settings::ResourceRoute::Cisco,
                                    settings::ResourceState::Unreachable, std::nullopt, 3});
  drain(event::Action{"power"});
  ASSERT_EQ(fake.workers.started, std::vector<std::string>{"power-off"});
  EXPECT_TRUE(fake.state().operation_running);
  // One step for the start; the finish below makes it 2, so results from before and from during
  // the change are both stale.
  EXPECT_EQ(fake.state().generation, 1u);
  EXPECT_TRUE(fake.state().resources.empty());
  EXPECT_FALSE(fake.state().monitoring_gate->active());
  // Both are withdrawn even though only a Cisco resource was failing: a power change clears the
  // two without looking at the list.
  EXPECT_EQ(fake.notifier.removed, (std::vector<std::string>{"brivel.corporate-access", "brivel.direct-access"}));
  EXPECT_EQ(fake.tray.shown.back().activity, "Останавливаем службу и восстанавливаем сеть…");

  // A second press while the change runs is refused.
  drain(event::Action{"power-off"});
  EXPECT_EQ(fake.workers.started.size(), 1u);

  // Set after the start, since the power state is read only when the worker has finished.
  fake.facts.power = PowerState::Stopped;
  drain(event::PowerFinished{false, "ok"});
  EXPECT_EQ(fake.state().power_state, PowerState::Stopped);
  EXPECT_FALSE(fake.state().power_target);
  EXPECT_FALSE(fake.state().operation_running);
  EXPECT_EQ(fake.state().switch_state, SwitchState::Standard);
  EXPECT_FALSE(fake.state().session);
  EXPECT_EQ(fake.facts.session_removals, 1);
  EXPECT_EQ(fake.state().generation, 2u);
  EXPECT_FALSE(fake.state().power_warning);
  ASSERT_EQ(fake.reports.saved.size(), 1u);
  EXPECT_EQ(fake.reports.saved[0].outcome, Outcome::Success);
  // The saved report and the newest journal entry are the same one, including its outcome.
  EXPECT_EQ(fake.state().journal.front(), fake.reports.saved[0]);
  EXPECT_TRUE(fake.notifier.posted.empty()) << "notifications not allowed";
  EXPECT_EQ(fake.tray.shown.back().text, "Brivel выключена");
  EXPECT_EQ(fake.tray.titles["power"], "Запустить службу");
}

// The worker reports success but the service reads Starting, so the outcome must come from the
// state and not from the worker.
TEST_F(HandlerTest, PowerOnThatTheServiceDoesNotConfirmKeepsAWarningAndMonitoringOff) {
  fake.state().power_state = PowerState::Stopped;
  fake.state().notifications_allowed = true;
  // Starts closed, so that the check at the end can tell whether a failed switch-on opened it.
  fake.state().monitoring_gate = monitoring::new_monitoring_gate(false);
  fake.facts.marker = true;
  drain(event::Action{"power"});
  ASSERT_EQ(fake.workers.started, std::vector<std::string>{"power-on"});

  fake.facts.power = PowerState::Starting;
  drain(event::PowerFinished{false, "helper ok"});
  EXPECT_EQ(fake.state().power_state, PowerState::Starting);
  ASSERT_TRUE(fake.state().power_warning);
  const settings::OperationReport& report = fake.state().journal.front();
  EXPECT_NE(report.outcome, Outcome::Success);
  EXPECT_NE(report.details.find("Системная служба не подтвердила переключение."), std::string::npos) << report.details;
  // The warning joins title and body, and the tray below shows it in place of the connection text.
  EXPECT_EQ(*fake.state().power_warning, report.title + ". " + report.body);
  EXPECT_TRUE(fake.facts.marker) << "the deferral marker stays after a failed switch-on";
  EXPECT_FALSE(fake.state().monitoring_gate->active());
  EXPECT_EQ(notified_ids(), std::vector<std::string>{"brivel.power"});
  EXPECT_EQ(fake.tray.shown.back().text, *fake.state().power_warning);
  // The title offers a retry because pressing "power" in the Starting state posts another
  // switch-on.
  EXPECT_EQ(fake.tray.titles["power"], "Повторить включение");
}

// The fake reads Running without being told, so the finish takes the confirmed path down to the
// restart of monitoring.
TEST_F(HandlerTest, PowerOnThatRunsRestartsMonitoringAndRemovesTheMarker) {
  fake.state().power_state = PowerState::Stopped;
  fake.state().monitoring_gate = monitoring::new_monitoring_gate(false);
  fake.state().power_warning = "old";
  // Both are cleared first, so that their later values can only come from the finished switch-on.
  fake.state().permission_pending = 0;
  fake.state().first_check_pending = false;
  fake.facts.marker = true;
  drain(event::Action{"power-on"});
  EXPECT_FALSE(fake.state().power_warning) << "a new change clears the old warning";
  drain(event::PowerFinished{false, "ok"});
  EXPECT_EQ(fake.state().power_state, PowerState::Running);
  // Confirmed here, unlike in the test before: the marker goes, and automatic repairs may run
  // again.
  EXPECT_FALSE(fake.facts.marker);
  EXPECT_TRUE(fake.state().monitoring_gate->active());
  EXPECT_EQ(fake.notifier.permission_requests, 1);
  EXPECT_EQ(fake.state().permission_pending, 1u);
  EXPECT_TRUE(fake.state().first_check_pending);
  // The last report holds the waiting text, not diagnostics, until the first check after the
  // start.
  EXPECT_EQ(std::get<std::string>(fake.state().last_report), "Ожидание проверки");
  EXPECT_EQ(fake.tray.shown.back().activity, "Ожидаю разрешение на уведомления…");
}

TEST_F(HandlerTest, UnreadablePowerStateCountsAsRestoringWithTheReadError) {
  drain(event::Action{"power-off"});
  // Empties the fake's state, which makes the read fail with the error looked for below.
  fake.facts.power.reset();
  drain(event::PowerFinished{false, "ok"});
  EXPECT_EQ(fake.state().power_state, PowerState::Restoring);
  EXPECT_NE(fake.state().journal.front().details.find("Permission denied (os error 13)"), std::string::npos);
  // Restoring offers to complete the switch-off, matching what the "power" action posts in that
  // state.
  EXPECT_EQ(fake.tray.titles["power"], "Завершить выключение");
}

// The service did stop, yet the change counts as failed, because the session record could not be
// removed. The message says that the network is restored before it names the problem.
TEST_F(HandlerTest, PowerOffWhoseSessionRecordStaysIsAFailure) {
  fake.facts.session_removal_fails = true;
  drain(event::Action{"power-off"});
  fake.facts.power = PowerState::Stopped;
  drain(event::PowerFinished{false, "ok"});
  EXPECT_NE(fake.state().journal.front().details.find(
                "Сеть восстановлена. Не удалось удалить отметку сессии: Read-only file system (os error 30)"),
            std::string::npos)
      << fake.state().journal.front().details;
  EXPECT_TRUE(fake.state().power_warning);
}

// notifications_allowed is never set here: the routing result is posted regardless, where a power
// result would be held back.
TEST_F(HandlerTest, RoutingFailureIsAWarningNotifiedEvenWithoutPermission) {
  drain(event::Action{"routing-repair"});
  ASSERT_EQ(fake.workers.started, std::vector<std::string>{"routing-on"});
  // The check is refused through its token instead, which the next line shows as cancelled.
  EXPECT_EQ(fake.state().generation, 0u) << "a routing automation does not start a new generation";
  EXPECT_TRUE(fake.state().check_cancel->is_cancelled());
  EXPECT_EQ(fake.tray.shown.back().activity, "Настраиваю доменную маршрутизацию…");

  fake.facts.status.ready = true;
  // Another version makes the status unusable, but the title must still be that of the worker's
  // failure, which is judged first.
  fake.facts.status.version = "other";
  drain(event::RoutingFinished{true, "launchctl refused", {}});
  EXPECT_FALSE(fake.state().operation_running);
  EXPECT_EQ(fake.state().generation, 1u);
  ASSERT_EQ(notified_ids(), std::vector<std::string>{"brivel.routing"});
  const settings::OperationReport& report = fake.state().journal.front();
  EXPECT_EQ(report.title, "Доменная маршрутизация требует внимания");
  EXPECT_EQ(report.outcome, Outcome::Warning);
  EXPECT_NE(report.details.find("launchctl refused"), std::string::npos);
  EXPECT_EQ(fake.reports.saved.back(), report);
  // A failed automation still leaves its connectivity as the baseline for the next monitor
  // results.
  EXPECT_TRUE(fake.state().baseline);
}

// The cases share one world, so each sets all the facts that its title depends on, the time
// included.
TEST_F(HandlerTest, RoutingResultTitleFollowsTheStatus) {
  const struct {
    const char* name;
    bool enabled;
    bool stale;
    bool repairing;
    std::string title;
  } cases[] = {
      {"disabled", false, false, false, "Доменные правила отключены"},
      {"stale status", true, true, false, "Готовность маршрутизации не подтверждена"},
      {"repairing", true, false, true, "Служба восстанавливает маршрутизацию"},
      {"fine", true, false, false, "Доменная маршрутизация настроена"},
  };
  for (const auto& c : cases) {
    fake.facts.enabled = c.enabled;
    fake.facts.status.version = std::string(kVersion);
    // A status 30 s old no longer confirms readiness, while one of 1 s does.
    fake.facts.status.updated_at = wall_seconds() - (c.stale ? 30 : 1);
    fake.facts.status.repairing_rules = c.repairing;
    drain(event::RoutingAutomation{c.enabled});
    drain(event::RoutingFinished{false, "removed", {}});
    // Reads the front entry, as the journal grows with each case.
    EXPECT_EQ(fake.state().journal.front().title, c.title) << c.name;
  }
}

// Starts with 10 as the last id. Of 5, 11 and 12 the first is old, so two reports are expected
// however often the list is read.
TEST_F(HandlerTest, RepairNoticesAreReportedOnceInIdOrder) {
  fake.state().notifications_allowed = true;
  fake.state().last_notice_id = 10;
  const auto notice = [](std::uint64_t id, std::string title) {
    return settings::Notice{id, {std::move(title), "b", "", Outcome::Warning, id}};
  };
  fake.facts.repairs = {notice(5, "old"), notice(11, "first"), notice(12, "second")};
  drain(monitor_result());
  // The same list again: nothing in it is above 12 now, so nothing is added.
  drain(monitor_result());
  // New to the list but below the mark, so it is never reported.
  fake.facts.repairs.push_back(notice(9, "late but smaller"));
  drain(monitor_result());
  EXPECT_EQ(journal_titles(), (std::vector<std::string>{"second", "first"}));
  EXPECT_EQ(notified_ids(), (std::vector<std::string>{"brivel.routing-recovery", "brivel.routing-recovery"}));
  EXPECT_EQ(fake.state().last_notice_id, 12u);
}

// The world starts with another message, so the first result is a change. The second repeats it
// and adds nothing; the return to the first message is a second change.
TEST_F(HandlerTest, StatusMessageChangeIsJournalledOnce) {
  fake.facts.status.message = "Служба ждёт Amnezia";
  fake.facts.status.ready = false;
  drain(monitor_result());
  drain(monitor_result());
  fake.facts.status.message = "Правила применены";
  fake.facts.status.ready = true;
  drain(monitor_result());
  ASSERT_EQ(journal_titles(), (std::vector<std::string>{"Доменные правила", "Доменные правила"}));
  // Index 1 is the older entry: not ready gives a Warning, and ready again gives a Success at
  // index 0.
  EXPECT_EQ(fake.state().journal[1].body, "Служба ждёт Amnezia");
  EXPECT_EQ(fake.state().journal[1].outcome, Outcome::Warning);
  EXPECT_EQ(fake.state().journal[0].outcome, Outcome::Success);
  EXPECT_TRUE(fake.reports.saved.empty()) << "monitor results are not saved";
}

// No session is set, only ResetNeeded, to show that this state alone has the stored record
// removed.
TEST_F(HandlerTest, MonitorResultSetsTextsAndTheFreshModeEndsAStaleSession) {
  fake.state().switch_state = SwitchState::ResetNeeded;
  fake.facts.status.version = std::string(kVersion);
  fake.facts.status.updated_at = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(fake.clock.wall_now().time_since_epoch()).count());
  // A mode other than Together and Cisco leads to Standard. The fresh version and time above are
  // needed, as an unconfirmed status would leave the switch state alone.
  fake.facts.status.mode = settings::RoutingMode::Direct;
  event::CheckResult result = monitor_result();
  result.report = diagnostics("Connected");
  drain(std::move(result));
  EXPECT_EQ(fake.state().switch_state, SwitchState::Standard);
  EXPECT_EQ(fake.facts.session_removals, 1);
  EXPECT_EQ(fake.state().worker_shared->value.switch_state, SwitchState::Standard);
  // The Standard wording proves that the switch state was updated before the texts were built.
  EXPECT_EQ(fake.state().activity_text, "Стандартный режим · Cisco подключён");
  EXPECT_EQ(fake.state().connection_text.rfind("Последняя проверка в ", 0), 0u) << fake.state().connection_text;
  EXPECT_FALSE(fake.state().first_check_pending);

  // A result holding only an error text: the client view is emptied and the text is shown after
  // the time, while the activity falls back to the report's title.
  drain(event::CheckResult{std::string("scutil: no answer"), std::nullopt, fake.state().generation});
  EXPECT_EQ(fake.state().activity_text, "Не удалось проверить подключения");
  EXPECT_EQ(fake.state().cisco_client, ConnectionView{});
  EXPECT_NE(fake.state().connection_text.find(" · scutil: no answer"), std::string::npos);
}

// Three results, at 0, 60 and 120 s. The first comes too early, the second is stopped by the
// marker, and the third starts the repair.
TEST_F(HandlerTest, AutomaticRepairOnceAMinuteAndNeverWithTheDeferralMarker) {
  fake.facts.needs_repair = true;
  fake.state().last_repair_check = fake.now();
  drain(monitor_result());
  EXPECT_TRUE(fake.workers.started.empty()) << "less than 60 s since the start";
  fake.clock.advance(60s);
  fake.facts.marker = true;
  drain(monitor_result());
  EXPECT_TRUE(fake.workers.started.empty());
  // A full minute again, because the check refused by the marker has already used up its interval.
  fake.clock.advance(60s);
  fake.facts.marker = false;
  drain(monitor_result());
  EXPECT_EQ(fake.workers.started, std::vector<std::string>{"routing-on"});
}

// The wake asks for the exit, and the unchanged tray count shows that the pass ended before the
// refresh.
TEST_F(HandlerTest, RemovedBundleEndsTheApplication) {
  fake.facts.bundle_removed = true;
  const std::size_t shown = fake.tray.shown.size();
  EXPECT_TRUE(std::holds_alternative<ExitRequest>(drain(monitor_result())));
  EXPECT_EQ(fake.tray.shown.size(), shown) << "no refresh";
}

TEST_F(HandlerTest, ConnectionCheckIsSavedJournalledAndStartedOnce) {
  drain(event::Action{"refresh"});
  // Both ids post the same event, and this one is refused while the first check runs, which leaves
  // a single worker and generation 1.
  drain(event::Action{"network-help"});
  ASSERT_EQ(fake.workers.started, std::vector<std::string>{"check"});
  EXPECT_EQ(fake.workers.check_generation, 1u);
  EXPECT_EQ(fake.tray.shown.back().activity, "Проверяю подключения…");
  // Kept to compare with the second check's token at the end.
  const auto cancel = fake.workers.check_cancel;

  connectivity::ConnectivityResult fine{false, connectivity::ProbeStatus::Answered,
                                        connectivity::ProbeStatus::Answered, true};
  // The probe is what makes this the end of the check; without one it would be taken for a monitor
  // result and not saved.
  drain(event::CheckResult{diagnostics(), event::Probe{fine, "route: en0"}, 1});
  EXPECT_FALSE(fake.state().check_running);
  ASSERT_EQ(fake.reports.saved.size(), 1u);
  const settings::OperationReport& check = fake.reports.saved[0];
  EXPECT_EQ(check.title, "Результат проверки подключений");
  // Pins the order of the details: the route lines first, then the routing status message.
  EXPECT_NE(check.details.find("\nroute: en0\nПравила применены"), std::string::npos) << check.details;
  EXPECT_EQ(fake.state().journal.front(), check);
  EXPECT_TRUE(fake.state().baseline);

  // A power change stops a running check through its flag.
  drain(event::Action{"refresh"});
  // The running check is the second one, so its token must be cancelled while the first check's
  // stays untouched.
  drain(event::Action{"power-off"});
  EXPECT_TRUE(fake.workers.check_cancel->is_cancelled());
  EXPECT_FALSE(cancel->is_cancelled()) << "every check gets a new flag";
}

// The automation does not change the generation, so the late result still carries the current one.
// Only the cancelled token can refuse it.
TEST_F(HandlerTest, ACheckCancelledByARoutingAutomationLeavesNoTrace) {
  network::NetworkDiagnostics warned = diagnostics();
  warned.direct_cisco_routes = {"198.51.100.7"};  // a Warning: it would keep its texts
  for (const char* automation : {"routing-repair", "disable-automatic"}) {
    drain(event::Action{"refresh"});
    const std::uint64_t generation = fake.workers.check_generation;
    drain(event::Action{automation});
    ASSERT_TRUE(fake.workers.check_cancel->is_cancelled()) << automation;
    // Counted just before the late result, since earlier rounds of the loop leave reports of their
    // own.
    const std::size_t saved = fake.reports.saved.size();
    const std::size_t journalled = fake.state().journal.size();
    drain(event::CheckResult{warned, event::Probe{{}, "route: en0"}, generation});
    EXPECT_EQ(fake.reports.saved.size(), saved) << automation;
    EXPECT_EQ(fake.state().journal.size(), journalled) << automation;
    // Emptied by the automation; an accepted result would have filled it again from its probe.
    EXPECT_FALSE(fake.state().baseline) << automation;
    EXPECT_FALSE(fake.state().keep_report_texts) << automation;
    // The refused result must not end the automation either.
    EXPECT_TRUE(fake.state().operation_running) << automation;
    // Ends the operation so that the next round can start its own check.
    drain(event::RoutingFinished{false, "done", {}});
  }
}

// A Cisco route going direct makes the probed check a Warning, whose title and body must replace
// the activity text and then survive a monitor result.
TEST_F(HandlerTest, AWarningCheckShowsItsOwnTextsAndKeepsThem) {
  network::NetworkDiagnostics warned = diagnostics();
  warned.direct_cisco_routes = {"198.51.100.7"};
  drain(event::Action{"refresh"});
  const connectivity::ConnectivityResult fine{false, connectivity::ProbeStatus::Answered,
                                              connectivity::ProbeStatus::Answered, true};
  drain(event::CheckResult{warned, event::Probe{fine, "route: en0"}, fake.workers.check_generation});
  ASSERT_EQ(fake.reports.saved.size(), 1u);
  const settings::OperationReport& check = fake.reports.saved[0];
  ASSERT_EQ(check.outcome, Outcome::Warning);
  // The tooltip has the clients' state on its first line, then the title and the body of the
  // check.
  const std::string tooltip = "VPN отключены\n" + check.title + "\n" + check.body;
  EXPECT_EQ(fake.tray.shown.back().text, tooltip);
  // Has no probe and therefore does not decide again whether the texts are kept.
  drain(monitor_result());
  EXPECT_EQ(fake.tray.shown.back().text, tooltip) << "the monitor leaves a Warning's texts";
}

// The loss is seen at 0, 4 and 9 s. It is still settling at 4 s and accepted at 9 s, and the watch
// flag is on in between.
TEST_F(HandlerTest, ProbeChangeIsJournalledOnlyAfterItSettles) {
  fake.state().notifications_allowed = true;
  const connectivity::ConnectivityResult lost{false, connectivity::ProbeStatus::HttpsFailed,
                                              connectivity::ProbeStatus::HttpsFailed, true};
  const connectivity::ConnectivityResult fine{false, connectivity::ProbeStatus::Answered,
                                              connectivity::ProbeStatus::Answered, true};
  const auto probe = [&](const connectivity::ConnectivityResult& r) {
    // Stamps the fake clock's time at the call, so a result built before the clock moves arrives
    // aged.
    return event::ProbeResult{"route", diagnostics(), fake.now(), r, fake.state().generation};
  };
  drain(probe(lost));
  EXPECT_TRUE(fake.state().journal.empty());
  EXPECT_TRUE(fake.state().connectivity_watch->load());
  fake.clock.advance(4s);
  drain(probe(lost));
  EXPECT_TRUE(fake.state().journal.empty());
  fake.clock.advance(5s);
  drain(probe(lost));
  ASSERT_EQ(fake.state().journal.size(), 1u);
  EXPECT_EQ(notified_ids(), std::vector<std::string>{"brivel.connectivity"});
  // Nothing is left to settle once the change is accepted, so the watch ends.
  EXPECT_FALSE(fake.state().connectivity_watch->load());

  // The recovery has to settle in the same way: the first good probe adds nothing, and the one 9 s
  // later adds the entry.
  drain(probe(fine));
  fake.clock.advance(9s);
  drain(probe(fine));
  ASSERT_EQ(fake.state().journal.size(), 2u);
  EXPECT_EQ(fake.state().journal.front().title, "Проверка внешнего доступа восстановилась");
  EXPECT_TRUE(fake.reports.saved.empty());

  // A probe older than 90 s is refused but its phase record goes.
  drain(event::StatusPhase{fake.state().generation, CheckPhase::Connectivity});
  // Built before the clock moves, so it is 91 s old when it is handled.
  event::ProbeResult old = probe(lost);
  fake.clock.advance(91s);
  drain(std::move(old));
  EXPECT_TRUE(fake.state().phases.empty());
  EXPECT_EQ(fake.state().journal.size(), 2u);
}

// The first click finds its report in the journal and only opens the window; the second does not
// and is journalled from its own text.
TEST_F(HandlerTest, NotificationClicks) {
  settings::OperationReport known{"Известно", "Тело", "", Outcome::Success, 1};
  push_journal_entry(fake.state().journal, known);
  drain(event::Notification{event::NotificationOpened{"Известно", "Тело"}});
  EXPECT_EQ(fake.state().journal.size(), 1u);
  // One opening, told that no operation was in progress.
  EXPECT_EQ(fake.window.opened_busy, std::vector<bool>{false});

  drain(event::Notification{event::NotificationOpened{"Новое", "Другое"}});
  EXPECT_EQ(fake.state().journal.front().title, "Новое");
  EXPECT_EQ(fake.state().activity_text, "Новое");
  EXPECT_EQ(fake.reports.saved.back().title, "Новое");
  // One focus per click, whether the window was just opened or already there.
  EXPECT_EQ(fake.window.focused, 2);

  // Opens Cisco because the world starts with a ready service and no operation; the event goes
  // through the posted "cisco" action.
  drain(event::Notification{event::CorporateAccessOpened{}});
  EXPECT_EQ(fake.workers.opened, (std::vector<std::vector<std::string>>{{"-b", "com.cisco.anyconnect"}}));

  fake.state().switch_state = SwitchState::SwitchingOn;
  drain(event::Notification{event::NotificationOpened{"Третье", "x"}});
  EXPECT_EQ(fake.state().journal.size(), 2u) << "nothing while switching";
}

// The journal request still reaches the window port although the window fails to open, and the
// failure ends up as the newest journal entry within the same drain.
TEST_F(HandlerTest, SettingsWindowThatCannotOpenLeavesAReport) {
  fake.window.open_fails = true;
  drain(event::Action{"journal"});
  EXPECT_EQ(fake.window.journal_opens, 1);
  const settings::OperationReport& report = fake.state().journal.front();
  EXPECT_EQ(report.title, "Не удалось открыть настройки");
  EXPECT_EQ(report.details, "Не удалось открыть окно: cannot read the profiles");
  EXPECT_EQ(report.outcome, Outcome::Error);
}

// A test notification is held back until the permission is answered, so the request flag is set
// before each answer.
TEST_F(HandlerTest, PermissionAnswersWithATestRequest) {
  fake.state().test_requested = true;
  drain(event::Notification{event::PermissionAnswer{true}});
  EXPECT_EQ(fake.state().notification_text, "Уведомления включены");
  EXPECT_EQ(fake.state().permission_pending, 0u);
  EXPECT_EQ(notified_ids(), std::vector<std::string>{"brivel.test"});
  // The activity shows the pending test until its delivery answer arrives.
  EXPECT_EQ(fake.tray.shown.back().activity, "Отправляю проверочное уведомление…");
  drain(event::Notification{event::DeliveryAnswer{std::nullopt, "brivel.test"}});
  // A repeated answer finds the count at zero and leaves it there.
  drain(event::Notification{event::DeliveryAnswer{std::nullopt, "brivel.test"}});
  EXPECT_EQ(fake.state().test_pending, 0u);

  fake.state().test_requested = true;
  // A text instead of a flag is an error: it gets its own wording, and the text becomes the
  // report's details.
  drain(event::Notification{event::PermissionAnswer{std::string("denied by policy")}});
  EXPECT_FALSE(fake.state().notifications_allowed);
  EXPECT_EQ(fake.state().notification_text, "Не удалось включить уведомления");
  EXPECT_EQ(fake.reports.saved.back().title, "Уведомления недоступны");
  EXPECT_EQ(fake.reports.saved.back().details, "denied by policy");

  // Not the test notification, so only the text and the log react.
  drain(event::Notification{event::DeliveryAnswer{"refused", "brivel.routing"}});
  EXPECT_EQ(fake.state().notification_text, "Уведомление не доставлено — проверьте настройки");
  EXPECT_EQ(fake.errors.back(), "Ошибка уведомления: refused");
}

// The resources mix three routes, and the unreachable list is in another order, to pin both the
// grouping and the order of addresses in the body.
TEST_F(HandlerTest, CorporateAndDirectAccessAreGroupedAndCleared) {
  fake.state().notifications_allowed = true;
  using settings::ResourceRoute;
  using settings::ResourceState;
  const auto resource = [](std::string address, ResourceRoute route, ResourceState state) {
    return settings::ResourceStatus{std::move(address), route, state, 100, 0};
  };
  // dns.corp is unreachable on the Corporate route, which belongs to neither group, so it must
  // appear in neither notification.
  drain(event::AccessResult{{resource("a.corp", ResourceRoute::Cisco, ResourceState::Unreachable),
                             resource("shop.ru", ResourceRoute::Direct, ResourceState::DnsError),
                             resource("dns.corp", ResourceRoute::Corporate, ResourceState::Unreachable),
                             resource("b.corp", ResourceRoute::Cisco, ResourceState::DnsError)},
                            {"b.corp", "dns.corp", "a.corp", "shop.ru"},
                            0});
  ASSERT_EQ(notified_ids(), (std::vector<std::string>{"brivel.corporate-access", "brivel.direct-access"}));
  EXPECT_EQ(fake.notifier.posted[0].report.body,
            "Три проверки подряд без ответа: a.corp, b.corp. Попробуйте переподключить Cisco.");
  EXPECT_EQ(fake.notifier.posted[1].report.body,
            "Три проверки подряд без ответа: shop.ru. Проверьте прямое подключение к сайту.");
  EXPECT_EQ(journal_titles(), (std::vector<std::string>{"Рабочий ресурс недоступен", "Рабочий ресурс недоступен"}));
  // The whole list is kept, the ungrouped resource included, for comparison with the next result.
  EXPECT_EQ(fake.state().resources.size(), 4u);

  // a.corp still fails (not yet three times again): its group's notification stays.
  drain(event::AccessResult{{resource("a.corp", ResourceRoute::Cisco, ResourceState::DnsError),
                             resource("shop.ru", ResourceRoute::Direct, ResourceState::Available)},
                            {},
                            0});
  // shop.ru went from DnsError to Available, so the direct group has no failure left and is
  // withdrawn.
  EXPECT_EQ(fake.notifier.removed, std::vector<std::string>{"brivel.direct-access"});
  // With an empty unreachable list no new report is made, although a.corp still fails.
  EXPECT_EQ(fake.state().journal.size(), 2u);
}

// Three gates in turn: a running operation refuses, an open window that objects refuses, and an
// open window that agrees lets the exit through.
TEST_F(HandlerTest, QuitIsGatedByOperationsAndThePage) {
  fake.state().operation_running = true;
  EXPECT_FALSE(std::holds_alternative<ExitRequest>(drain(event::Action{"quit"})));
  fake.state().operation_running = false;
  // The window must exist, since its consent is not asked for otherwise.
  fake.window.exists = true;
  fake.window.allow_quit = false;
  EXPECT_FALSE(std::holds_alternative<ExitRequest>(drain(event::Action{"quit"})));
  fake.window.allow_quit = true;
  EXPECT_TRUE(std::holds_alternative<ExitRequest>(drain(event::Action{"quit"})));
}

TEST_F(HandlerTest, ServiceListCountNeverGoesBelowZero) {
  // A finish without a start, as after a switch-on has set the count back.
  drain(event::Action{"services-finished"});
  EXPECT_EQ(fake.state().services_loading, 0u);
  drain(event::Action{"services-started"});
  EXPECT_EQ(fake.state().services_loading, 1u);
  // An unknown id matches no branch and changes nothing.
  drain(event::Action{"no-such-action"});
  EXPECT_EQ(fake.state().services_loading, 1u);
}

// Covers all four power states for "power": Running and Restoring lead to a switch-off, Starting
// and Stopped to a switch-on.
TEST(HandlerActions, EachIdStartsWhatItNames) {
  const struct {
    const char* action;
    PowerState power;
    std::string started;
  } cases[] = {
      {"power", PowerState::Running, "power-off"},   {"power", PowerState::Restoring, "power-off"},
      {"power", PowerState::Starting, "power-on"},   {"power", PowerState::Stopped, "power-on"},
      {"routing-repair", PowerState::Running, "routing-on"},
      {"disable-automatic", PowerState::Running, "routing-off"},
  };
  for (const auto& c : cases) {
    // A new world per case, because the operation started by one case would have the next one
    // refused.
    HandlerWorld w;
    w.fake.state().power_state = c.power;
    w.drain(event::Action{c.action});
    EXPECT_EQ(w.fake.workers.started, std::vector<std::string>{c.started}) << c.action << " " << int(c.power);
  }
}

// The handlers for probes and access results do not compare generations or networks themselves, so
// this pins the acceptance in front of them.
TEST(HandlerResults, AStaleGenerationOrAnotherNetworkIsDropped) {
  const auto with_path = [](const char* service) -> CheckReport {
    network::NetworkDiagnostics d = HandlerWorld::diagnostics();
    d.path = HandlerWorld::network(service);
    return d;
  };
  // A report without diagnostics has no network to compare. While a network is known, that is
  // enough to refuse the probe.
  const CheckReport no_network = std::string("scutil: no answer");
  // Probes are judged by the baseline they leave, access results by the resources.
  const struct {
    const char* name;
    std::optional<network::NetworkState> known;
    bool access;
    CheckReport report;
    std::uint64_t generation;
    bool accepted;
  } cases[] = {
      {"access of the current generation", {}, true, {}, 4, true},
      {"access of an older generation", {}, true, {}, 3, false},
      {"probe of the known network", HandlerWorld::network("Wi-Fi"), false, with_path("Wi-Fi"), 4, true},
      {"probe of another network", HandlerWorld::network("Wi-Fi"), false, with_path("Ethernet"), 4, false},
      {"probe without a network while one is known", HandlerWorld::network("Wi-Fi"), false, no_network, 4, false},
      {"probe while no network is known yet", {}, false, with_path("Ethernet"), 4, true},
      {"probe of an older generation", {}, false, with_path("Wi-Fi"), 3, false},
  };
  for (const auto& c : cases) {
    HandlerWorld w;
    // Set to 4, so the cases with 3 are one generation behind.
    w.fake.state().generation = 4;
    w.fake.state().network_state = c.known;
    if (c.access) {
      w.drain(event::AccessResult{
          {{"a.corp", settings::ResourceRoute::Cisco, settings::ResourceState::Available, 10, 0}}, {}, c.generation});
      // The list starts empty, so anything in it proves that the result was handled.
      EXPECT_EQ(!w.fake.state().resources.empty(), c.accepted) << c.name;
    } else {
      w.drain(event::ProbeResult{"", c.report, w.fake.now(), {}, c.generation});
      EXPECT_EQ(w.fake.state().baseline.has_value(), c.accepted) << c.name;
    }
  }
}

// Runs once with the same network and once with another; the three pieces of state must all
// survive the first and all go in the second.
TEST_F(HandlerTest, ANewNetworkDropsTheBaselineAndTheSettlingChange) {
  for (const char* service : {"Wi-Fi", "Ethernet"}) {
    const bool changed = std::string_view(service) != "Wi-Fi";
    // Set again in each round, because the result replaces the known network.
    fake.state().network_state = network("Wi-Fi");
    fake.state().baseline = Baseline{fake.now(), {}};
    fake.state().debounce.candidate_since = fake.now();
    fake.state().connectivity_watch->store(true);
    event::CheckResult result = monitor_result();
    std::get<network::NetworkDiagnostics>(result.report).path = network(service);
    drain(std::move(result));
    EXPECT_EQ(fake.state().baseline.has_value(), !changed) << service;
    EXPECT_EQ(fake.state().debounce.candidate_since.has_value(), !changed) << service;
    EXPECT_EQ(fake.state().connectivity_watch->load(), !changed) << service;
    EXPECT_EQ(fake.state().network_state, network(service)) << service;
  }
}

// The same transition is seen at 0 and 10 s. The wait ends at 15 s because it is counted from the
// first sighting; restarted at 10 s, it would still be on.
TEST_F(HandlerTest, ATransitionalStateKeepsItsFirstTimeAndTheWaitEndsAfter15s) {
  const auto connecting = [&] {
    event::CheckResult result = monitor_result();
    std::get<network::NetworkDiagnostics>(result.report).anyconnect = "Connecting";
    return result;
  };
  constexpr std::string_view kSettling = "Ожидаю подтверждения правил и подключений…";
  drain(connecting());
  const SteadyTime first = fake.now();
  EXPECT_EQ(fake.tray.shown.back().activity, kSettling);
  fake.clock.advance(10s);
  drain(connecting());
  ASSERT_TRUE(fake.state().status_since);
  EXPECT_EQ(fake.state().status_since->since, first);
  fake.clock.advance(5s);
  // A tick changes no state, so the activity can only change through the refresh that re-evaluates
  // the elapsed time.
  drain(event::Tick{});
  EXPECT_NE(fake.tray.shown.back().activity, kSettling);

  drain(monitor_result());  // Disconnected: nothing transitional
  EXPECT_FALSE(fake.state().status_since);
}

// The world's status has no mode, so a result does not overwrite the switch state that each case
// sets.
TEST(HandlerTexts, TheMonitorsTextFollowsTheJointStateAndBothClients) {
  const auto with = [](std::string anyconnect, std::optional<std::string> amnezia) {
    network::NetworkDiagnostics d = HandlerWorld::diagnostics(std::move(anyconnect));
    d.amnezia = std::move(amnezia);
    return d;
  };
  const struct {
    SwitchState switch_state;
    network::NetworkDiagnostics report;
    std::string text;
  } cases[] = {
      {SwitchState::CiscoWithoutAmnezia, with("Connected", std::nullopt), "Cisco подключён · Amnezia отключена"},
      {SwitchState::CiscoWithoutAmnezia, with("Connected", "utun4"), "AnyConnect подключён · ожидаю корпоративный DNS"},
      {SwitchState::CiscoWithoutAmnezia, with("Disconnected", std::nullopt), "VPN не подключены"},
      {SwitchState::Standard, with("Disconnecting", "utun4"), "Стандартный режим · Cisco ещё отключается"},
      {SwitchState::Standard, with("Connected", std::nullopt), "Стандартный режим · Cisco подключён"},
      {SwitchState::Standard, with("Disconnected", "utun4"), "Amnezia подключена"},
      {SwitchState::Active, with("Connected", "utun4"), "Совместная сессия · активные доменные правила не подтверждены"},
  };
  for (const auto& c : cases) {
    HandlerWorld w;
    w.fake.state().switch_state = c.switch_state;
    // Generation 0 is that of a fresh world, so the result is current.
    w.drain(event::CheckResult{c.report, std::nullopt, 0});
    EXPECT_EQ(w.fake.state().activity_text, c.text) << int(c.switch_state) << " " << c.report.anyconnect;
    EXPECT_EQ(w.fake.state().report_text, c.text);
  }
}

// Both clients start as last seen up. An error together with an unread client keeps that client's
// state, while the client that was read takes the new one.
TEST(HandlerResults, AClientTheCheckCouldNotReadKeepsItsLastSeenState) {
  const auto report = [](std::string anyconnect, std::optional<std::string> amnezia, bool observed,
                         std::optional<std::string> error) {
    network::NetworkDiagnostics d = HandlerWorld::diagnostics(std::move(anyconnect));
    d.amnezia = std::move(amnezia);
    d.amnezia_observed = observed;
    d.error = std::move(error);
    return d;
  };
  const struct {
    const char* name;
    network::NetworkDiagnostics report;
    VpnState vpn_state;
    AmneziaState amnezia;
  } cases[] = {
      {"Cisco unread", report("Не найден", "utun4", true, "/usr/sbin/scutil: time limit"), VpnState::Connected, AmneziaState::TunnelUp},
      {"tunnel unread", report("Connected", std::nullopt, false, "/sbin/route: time limit"), VpnState::Connected, AmneziaState::TunnelUp},
      {"both read", report("Disconnected", std::nullopt, true, std::nullopt), VpnState::Disconnected, AmneziaState::NoUsableTunnel},
      {"unread without a word of why", report("Не найден", "utun4", true, std::nullopt), VpnState::Unknown, AmneziaState::TunnelUp},
  };
  for (const auto& c : cases) {
    HandlerWorld w;
    // The remembered view; a value surviving from here shows that the unread part was kept.
    w.fake.state().cisco_client.vpn_state = VpnState::Connected;
    w.fake.state().cisco_client.amnezia = AmneziaState::TunnelUp;
    w.drain(event::CheckResult{c.report, std::nullopt, 0});
    EXPECT_EQ(w.fake.state().cisco_client.vpn_state, c.vpn_state) << c.name;
    EXPECT_EQ(w.fake.state().cisco_client.amnezia, c.amnezia) << c.name;
  }
}

}  // namespace
}  // namespace brivel::controller
