/*
 * Applies one accepted event to the controller's state and turns it into port calls: workers
 * started, windows opened, notifications posted, reports saved. handle_accepted visits the event
 * variant and picks a dispatch overload, which runs the handler and tells the caller whether to
 * refresh or end the pass at once. User actions mostly post a further event instead of calling its
 * handler. Slow work is handed to the workers port after the state is marked as running, and
 * returns later as a finished or result event that clears the mark. The generation, the cancel
 * token, the baseline and the debounce are shared by these handlers, so an operation that makes
 * older results meaningless resets them before its worker starts.
 */
#include "controller/controller_handlers.h"

#include <algorithm>
#include <ctime>
#include <type_traits>
#include <variant>

#include <fmt/core.h>

#include "connectivity/connectivity_report.h"
#include "domain_routing/service/routing_status_reader.h"
#include "operation/operation_reports.h"
#include "controller/controller_switch.h"

namespace brivel::controller {
namespace {

using namespace std::chrono_literals;
using settings::Outcome;
using settings::PowerState;

// Compared with >=, so a result arriving exactly 60 s after the last check may check again.
constexpr auto kRepairCheckInterval = 60s;
// Compared with <=: a baseline 89 s old still lends its connectivity to a monitor result, one of
// 90 s does not.
constexpr auto kBaselineReuse = 89s;
// The product's releases page, opened by the "release" action.
constexpr std::string_view kReleasesPage = "https://brivel.app/releases";
constexpr std::string_view kCiscoBundleId = "com.cisco.anyconnect";
constexpr std::string_view kNotificationSettings =
    "x-apple.systempreferences:com.apple.Notifications-Settings.extension";

// Does not look at the permission; callers that must respect it go through notify_if_allowed.
// Without a notifier the report is dropped silently.
void notify(Controller& c, std::string_view id, const settings::OperationReport& report) {
  if (c.ports.notifier) c.ports.notifier->post_notification(id, report);
}
void notify_if_allowed(Controller& c, std::string_view id, const settings::OperationReport& report) {
  if (c.state.notifications_allowed) notify(c, id, report);
}
void remove_delivered(Controller& c, std::string_view id) {
  if (c.ports.notifier) c.ports.notifier->remove_delivered(id);
}
// Handing the event over instead of calling its handler lets the current handler finish with the
// state it has, and the new event is judged for acceptance on its own.
void post(Controller& c, ControllerEvent event) {
  if (c.ports.post) c.ports.post(std::move(event));
}
void open_with(Controller& c, std::vector<std::string> args) {
  if (c.ports.workers) c.ports.workers->open(std::move(args));
}

// The two are cleared together because handle_probe_result sets the watch from the debounce's
// pending candidate. Clearing the debounce alone would leave the flag announcing a change that is
// no longer settling.
void reset_debounce(ControllerState& s) {
  s.debounce = connectivity::DebounceState{};
  s.connectivity_watch->store(false);
}

// Status and enabled flag are read as a pair, since the report title in handle_routing_finished
// depends on both. Without the facts port both keep their earlier values.
void reread_routing(Controller& c) {
  if (!c.ports.facts) return;
  c.state.status = c.ports.facts->read_routing_status();
  c.state.routing_enabled = c.ports.facts->routing_enabled();
}

// Needs the clock port to be set. The advice depends on the state at the moment of the call, so
// callers update the routing status and the switch state first.
std::optional<connectivity::Advice> advice_for(const Controller& c, const connectivity::ConnectivityResult& result) {
  const ControllerState& s = c.state;
  return connectivity::connectivity_advice(result, advice_facts(s, c.ports.clock->wall_now()));
}

// The system's medium time style without a date.
std::string local_time_text(std::chrono::system_clock::time_point at) {
  const std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm parts{};
  // localtime_r fills the local struct and returns null when the time cannot be converted; the
  // dashes keep the text's shape in that case.
  if (!localtime_r(&t, &parts)) return "--:--:--";
  return fmt::format("{:02}:{:02}:{:02}", parts.tm_hour, parts.tm_min, parts.tm_sec);
}

// ---- User actions and the start of operations.

void handle_action(Controller& c, const event::Action& action) {
  ControllerState& s = c.state;
  const std::string& id = action.id;
  if (id == "quit") {
    // A running operation or switch refuses the quit silently; the user has to ask again after it
    // ends.
    if (s.operation_running || switching(s)) return;
    // The window is asked only when it exists. With no window port or no main window nothing can
    // object, and the exit is granted.
    if (!c.ports.window || !c.ports.window->main_window_exists() || c.ports.window->may_quit()) {
      c.exit_requested = true;
    }
  } else if (id == "power") {
    // One menu item serves both directions. Starting and Stopped post a switch-on, which repeats
    // an unconfirmed start; Running and Restoring post a switch-off, which completes an unfinished
    // one.
    post(c, event::Power{s.power_state == PowerState::Starting || s.power_state == PowerState::Stopped});
  } else if (id == "power-on") {
    post(c, event::Power{true});
  } else if (id == "power-off") {
    post(c, event::Power{false});
  } else if (id == "settings") {
    post(c, event::OpenSettings{});
  } else if (id == "journal") {
    post(c, event::OpenSettings{});
    // Sent whether or not the window then opens: a failed opening is reported separately by
    // handle_open_settings.
    if (c.ports.window) c.ports.window->emit_open_journal();
  } else if (id == "refresh" || id == "network-help") {
    post(c, event::CheckConnections{});
  } else if (id == "routing-repair") {
    post(c, event::RoutingAutomation{true});
  } else if (id == "disable-automatic") {
    post(c, event::RoutingAutomation{false});
  } else if (id == "cisco") {
    // The -b option of the macOS open command selects an application by its bundle identifier
    // instead of a path.
    open_with(c, {"-b", std::string(kCiscoBundleId)});
  } else if (id == "release") {
    open_with(c, {std::string(kReleasesPage)});
  } else if (id == "notification-settings") {
    open_with(c, {std::string(kNotificationSettings)});
  } else if (id == "login-settings") {
    if (c.ports.window) c.ports.window->open_login_items_settings();
  } else if (id == "services-started") {
    ++s.services_loading;
  } else if (id == "services-finished") {
    // handle_power_finished sets the count back to 0, so a load begun before it can finish
    // afterwards; the test keeps such a finish from taking the count below zero.
    if (s.services_loading > 0) --s.services_loading;
  }
}

// An existing window is only focused. A new one is told whether an operation or switch is in
// progress, and a failure to open becomes a pending report instead of an error returned to the
// caller.
void handle_open_settings(Controller& c) {
  ControllerState& s = c.state;
  if (!c.ports.window) return;
  if (c.ports.window->main_window_exists()) {
    c.ports.window->focus_main_window();
    return;
  }
  if (Result<void> opened = c.ports.window->open_main_window(s.operation_running || switching(s)); !opened) {
    s.pending_report = operation::new_operation_report("Не удалось открыть настройки",
                                                       "Проверьте доступ к файлу профиля.",
                                                       opened.error().chain(), Outcome::Error);
    return;
  }
  c.ports.window->focus_main_window();  // brings it forward once its page is ready
}

// Invalidates whatever depends on the old power state, then starts the worker. Nothing here
// refuses a second change, so the acceptance test before the handler must do it through
// operation_running.
void handle_power(Controller& c, const event::Power& power) {
  ControllerState& s = c.state;
  s.operation_running = true;
  // PowerFinished does not carry the direction; handle_power_finished takes it from here and
  // clears it.
  s.power_target = power.on;
  s.power_warning.reset();
  // Cancelling stops a running check early. Its result can no longer end the check, so
  // check_running is cleared here and not in handle_check_result.
  s.check_cancel->cancel();
  s.check_running = false;
  // Results stamped with an older generation are refused. A check started at generation 1 is stale
  // once this change makes it 2.
  ++s.generation;
  // In these handlers each change of the generation or of switch_state is followed by this call,
  // so that the copy shared with the workers does not lag behind.
  publish_worker_shared(s);
  // Monitoring stays off for the whole change and is turned on again at the end of
  // handle_power_finished, if the service is then running.
  if (s.monitoring_gate) monitoring::set_monitoring_active(*s.monitoring_gate, false);
  s.resources.clear();
  // The resource list has just been emptied, and handle_access_result withdraws a notification
  // only when the old list had a failure. Left alone, these two would stay delivered.
  remove_delivered(c, "brivel.corporate-access");
  remove_delivered(c, "brivel.direct-access");
  // With no baseline and no known network, the next network report counts as a new network and old
  // connectivity is not reused.
  s.baseline.reset();
  s.network_state.reset();
  reset_debounce(s);
  if (c.ports.workers) c.ports.workers->start_power_change(power.on);
}

// Leaves the generation as it is: the running check is refused through its cancelled token, and
// the generation moves on in handle_routing_finished.
void handle_routing_automation(Controller& c, const event::RoutingAutomation& automation) {
  ControllerState& s = c.state;
  s.check_cancel->cancel();
  s.operation_running = true;
  s.check_running = false;
  s.baseline.reset();
  if (c.ports.workers) c.ports.workers->start_routing_automation(automation.on, s.deferral_marker);
}

// Forgets the earlier view and connectivity first, so that nothing from before the check is shown
// as its outcome. The check stays running until a result with a probe arrives or another operation
// cancels it.
void handle_check_connections(Controller& c) {
  ControllerState& s = c.state;
  s.baseline.reset();
  reset_debounce(s);
  s.cisco_client = ConnectionView{};
  s.connection_text = std::string(kWaitingForCheck);
  ++s.generation;
  publish_worker_shared(s);
  s.check_running = true;
  // Other handlers cancel through this shared pointer. A new token per check keeps a cancellation
  // of the previous check from reaching this one.
  s.check_cancel = std::make_shared<control::CancelToken>();
  s.activity_text = std::string(kCheckingConnections);
  s.report_text = s.activity_text;
  // Token and generation go with the check because each refuses its result in a different case: a
  // routing automation cancels the token only, while a power change also moves the generation.
  if (c.ports.workers) c.ports.workers->start_connection_check(s.check_cancel, s.generation);
}

// ---- Results of power changes and routing automation.

void handle_power_finished(Controller& c, event::PowerFinished& finished) {
  ControllerState& s = c.state;
  // The target is consumed here; a finish without a recorded target is treated as a switch-off.
  const bool target_on = s.power_target.value_or(false);
  s.power_target.reset();
  s.operation_running = false;

  operation::HelperResult outcome;
  // The power state read now decides the outcome, and the worker's success alone is not enough. A
  // missing facts port counts as a failed read.
  Result<PowerState> read = c.ports.facts ? c.ports.facts->read_power_state()
                                          : Result<PowerState>(fail("no routing facts"));
  if (!read) {
    // An unreadable state becomes Restoring, from which the "power" action posts a switch-off. The
    // read error replaces the worker's text in the report.
    s.power_state = PowerState::Restoring;
    outcome = {true, read.error().chain()};
  } else {
    s.power_state = *read;
    if (finished.failed) {
      // A failed worker is a failed change even when the state read happens to match the target.
      outcome = {true, std::move(finished.text)};
    } else {
      // Passed as a function because power_change_outcome must call it only for a switch-off that
      // reached Stopped. Without the facts port there is no record to remove, which counts as
      // success.
      std::function<Result<void>()> remove = [&c]() -> Result<void> {
        return c.ports.facts ? c.ports.facts->remove_session() : Result<void>{};
      };
      outcome = power_change_outcome(target_on, s.power_state, std::move(finished.text), remove);
    }
  }
  // A stopped service ends the joint session in memory whatever was asked for, also when the
  // removal of the stored record failed.
  if (s.power_state == PowerState::Stopped) {
    s.session.reset();
    s.switch_state = SwitchState::Standard;
  }
  // check_for_repairs starts no repair while the marker is present, so a confirmed switch-on lifts
  // it. A failed one leaves it in place.
  if (target_on && !outcome.failed && c.ports.facts) c.ports.facts->remove_deferral_marker();

  settings::OperationReport report = operation::power_operation_report(
      target_on ? operation::PowerDirection::On : operation::PowerDirection::Off, outcome);
  if (report.outcome == Outcome::Warning || report.outcome == Outcome::Error) {
    // Kept in the state after the report itself is gone, until the next handle_power clears it.
    s.power_warning = fmt::format("{}. {}", report.title, report.body);
  }
  (void)c.ports.reports->save_last_operation(report);
  notify_if_allowed(c, "brivel.power", report);
  // Moved into the journal last, because the saving and the notification above still read the
  // report.
  push_journal_entry(s.journal, std::move(report));
  // A second step after the one in handle_power: results stamped while the change was running are
  // refused as well.
  ++s.generation;
  publish_worker_shared(s);

  // From here on the state is prepared as for a fresh start. Starting, Stopped and Restoring end
  // here with monitoring off.
  if (s.power_state != PowerState::Running) return;
  s.cisco_client = ConnectionView{};
  s.connection_text = std::string(kWaitingForCheck);
  s.last_report = s.connection_text;
  s.status_since.reset();
  s.phases.clear();
  s.services_loading = 0;
  // Set to 1, not incremented, and before the request below: its answer takes the count down again
  // in handle_notification.
  s.permission_pending = 1;
  s.test_pending = 0;
  s.first_check_pending = true;
  if (c.ports.notifier) c.ports.notifier->request_permission();
  reread_routing(c);
  // Monitoring resumes last, when the waiting texts, the counters and the routing status are
  // already in place.
  if (s.monitoring_gate) monitoring::set_monitoring_active(*s.monitoring_gate, true);
}

void handle_routing_finished(Controller& c, event::RoutingFinished& finished) {
  ControllerState& s = c.state;
  s.operation_running = false;
  ++s.generation;
  publish_worker_shared(s);
  // Read before the report is built, since its title follows the status and the enabled flag as
  // they are after the worker.
  reread_routing(c);

  settings::OperationReport report;
  // The order decides the title: a worker's failure wins over whatever the status says, and the
  // status counts only while routing is enabled.
  if (finished.failed) {
    report = operation::new_operation_report(
        "Доменная маршрутизация требует внимания",
        "Откройте раздел «Системная служба» и разрешите автоматику, когда будете готовы подтвердить действие.",
        finished.text, Outcome::Warning);
  } else if (s.routing_enabled) {
    const auto readiness = domain_routing::service::status_readiness(s.status, *c.ports.clock);
    std::string title = "Доменная маршрутизация настроена";
    Outcome outcome = Outcome::Success;
    // Asked before repairing_rules because a status whose readiness is unknown cannot vouch for
    // its own repair flag either.
    if (readiness == domain_routing::service::StatusReadiness::Unknown) {
      title = "Готовность маршрутизации не подтверждена";
      outcome = Outcome::Warning;
    } else if (s.status.repairing_rules) {
      title = "Служба восстанавливает маршрутизацию";
      outcome = Outcome::Warning;
    }
    report = operation::new_operation_report(std::move(title), s.status.message, "", outcome);
  } else {
    report = operation::new_operation_report("Доменные правила отключены", finished.text, "", Outcome::Success);
  }
  // Stored after a failure too. Monitor results of the next 89 s, which bring no probe, show this
  // connectivity.
  s.baseline = Baseline{c.ports.clock->monotonic_now(), finished.connectivity};
  connectivity::append_connectivity_to_report(finished.connectivity, report, advice_for(c, finished.connectivity));
  (void)c.ports.reports->save_last_operation(report);
  // Posted whatever the permission: a refusal comes back as a delivery answer the page shows.
  notify(c, "brivel.routing", report);
  push_journal_entry(s.journal, std::move(report));
}

// ---- Results of network checks and probes.

// A check that could not read a client says so in its error, and leaves that client's part of the
// view as the last check that read it saw it: unread is not disconnected.
ConnectionView view_after_check(const ConnectionView& before, const network::NetworkDiagnostics& report) {
  ConnectionView view = cisco_client_from_status(report);
  // Without an error the new view is taken whole, even an Unknown VPN state: only a check that
  // says it failed may fall back on the earlier view.
  if (!report.error) return view;
  // These four are kept together, so the view never pairs a remembered client with DNS and routes
  // from a check that could not read it.
  if (view.vpn_state == VpnState::Unknown) {
    view.vpn_state = before.vpn_state;
    view.client = before.client;
    view.dns_via_vpn = before.dns_via_vpn;
    view.public_via_vpn = before.public_via_vpn;
  }
  // Judged apart from Cisco. NoUsableTunnel is an actual reading and replaces the earlier value;
  // NotSeen is not.
  if (view.amnezia == AmneziaState::NotSeen) view.amnezia = before.amnezia;
  return view;
}

// No mode, the message "ab" and the client state "Connecting" give "1:-|2:ab|10:Connecting". The
// sizes are bytes, so a Cyrillic letter in UTF-8 counts as two. A report without diagnostics uses
// "unknown".
std::string status_since_key(const settings::Status& status, const CheckReport& report) {
  const std::string mode = status.mode ? std::string(settings::routing_mode_name(*status.mode)) : "-";
  const auto* diagnostics = std::get_if<network::NetworkDiagnostics>(&report);
  const std::string anyconnect = diagnostics ? diagnostics->anyconnect : "unknown";
  // Lengths first, so that no two different triples join to the same key.
  return fmt::format("{}:{}|{}:{}|{}:{}", mode.size(), mode, status.message.size(), status.message,
                     anyconnect.size(), anyconnect);
}

// The first matching case wins. The texts depend on the joint session's state first and on the
// clients second, so the caller must have updated switch_state and the status.
std::string check_texts(const ControllerState& s, const CheckReport& report, const settings::OperationReport& check) {
  const auto* d = std::get_if<network::NetworkDiagnostics>(&report);
  if (!d) return check.title;
  switch (s.switch_state) {
    case SwitchState::Standard:
      if (d->anyconnect == "Disconnecting") return "Стандартный режим · Cisco ещё отключается";
      // Asked before the plain Connected test, which would otherwise take a report with both VPNs
      // up and mention Cisco alone.
      if (joint_mode_ready(*d)) return "Оба VPN подключены · совместная сессия Brivel не подтверждена";
      if (d->anyconnect == "Connected") return "Стандартный режим · Cisco подключён";
      return tray_status_line(*d);
    case SwitchState::Active:
      // The session is confirmed only by a current status with active public zones; both clients
      // being connected is not enough.
      if (domain_routing::service::status_is_current(s.status) && s.status.public_zones_active) {
        return tray_status_line(*d);
      }
      return "Совместная сессия · активные доменные правила не подтверждены";
    case SwitchState::CiscoWithoutAmnezia:
      if (d->anyconnect == "Connected" && !d->amnezia) return "Cisco подключён · Amnezia отключена";
      return tray_status_line(*d);
    default:
      return tray_status_line(*d);
  }
}

// The automatic repair check, at most once a minute, and the repairs the service made since the last.
void check_for_repairs(Controller& c, SteadyTime now) {
  ControllerState& s = c.state;
  if (!s.operation_running && !s.check_running && now - s.last_repair_check >= kRepairCheckInterval) {
    // Stored before the conditions below are tested. A check refused by the deferral marker
    // therefore uses up its minute, and a repair can start 60 s later at the earliest.
    s.last_repair_check = now;
    if (c.ports.facts && s.power_state == PowerState::Running && !c.ports.facts->deferral_marker_present() &&
        c.ports.facts->routing_needs_repair()) {
      post(c, event::RoutingAutomation{true});
    }
  }

  if (c.ports.facts) {
    // Read with each result, outside the minute limit above.
    for (settings::Notice& notice : c.ports.facts->read_repairs()) {
      // The last id is a high-water mark, so the list has to come in ascending order. With 10 as
      // the last id, 5 is skipped, 11 and 12 are reported, and a 9 that turns up later is skipped
      // too.
      if (notice.id <= s.last_notice_id) continue;
      s.last_notice_id = notice.id;
      notify_if_allowed(c, "brivel.routing-recovery", notice.report);
      push_journal_entry(s.journal, std::move(notice.report));
    }
  }
}

// The routing status read now replaces the kept one; the daemon's own view of the joint session ends
// a stale record.
void take_routing_status(Controller& c, settings::Status fresh) {
  ControllerState& s = c.state;
  // Compared while the kept status is still the old one, so each change of the message is
  // journalled once and a repeated message is not.
  if (fresh.message != s.status.message) {
    push_journal_entry(s.journal, operation::new_operation_report("Доменные правила", fresh.message, "",
                                                                  fresh.ready ? Outcome::Success : Outcome::Warning));
  }

  // A status of unknown readiness, or one without a mode, says nothing about the session; the
  // switch state then stays as it is.
  if (domain_routing::service::status_readiness(fresh, *c.ports.clock) !=
          domain_routing::service::StatusReadiness::Unknown &&
      fresh.mode) {
    // ResetNeeded is enough without a session in memory, because a stored record may still be
    // there.
    if (s.session || s.switch_state == SwitchState::ResetNeeded) {
      s.session.reset();
      if (c.ports.facts) (void)c.ports.facts->remove_session();
    }
    // Together means Active, Cisco means CiscoWithoutAmnezia, and any other mode means Standard.
    s.switch_state = *fresh.mode == settings::RoutingMode::Together ? SwitchState::Active
                     : *fresh.mode == settings::RoutingMode::Cisco  ? SwitchState::CiscoWithoutAmnezia
                                                                    : SwitchState::Standard;
    publish_worker_shared(s);
  }

  // Moved last: the steps above read the fresh mode and compare the fresh message with the kept
  // one.
  s.status = std::move(fresh);
  s.routing_enabled = c.ports.facts ? c.ports.facts->routing_enabled() : s.routing_enabled;
}

// A changed network forgets the baseline and the debounce; the Cisco client's view follows the report.
void take_network_report(ControllerState& s, const network::NetworkDiagnostics* diagnostics) {
  if (diagnostics) {
    // The first report after the known network was forgotten also counts as a change. On an
    // unchanged network the baseline and a settling change survive.
    if (!s.network_state || !network::network_state_equal(diagnostics->path, *s.network_state)) {
      s.baseline.reset();
      reset_debounce(s);
      s.network_state = diagnostics->path;
    }
    s.cisco_client = view_after_check(s.cisco_client, *diagnostics);
  } else {
    // With no diagnostics the view is emptied, but the known network, the baseline and the
    // debounce stay, since nothing shows that the network changed.
    s.cisco_client = ConnectionView{};
  }
}

// The diagnostics must come from this same result: a null pointer means its report holds the error
// text, which std::get then reads.
std::string connection_text(const event::CheckResult& result, const network::NetworkDiagnostics* diagnostics,
                            std::chrono::system_clock::time_point at) {
  const std::string time = local_time_text(at);
  if (!diagnostics) return fmt::format("Проверка в {} · {}", time, std::get<std::string>(result.report));
  if (diagnostics->error) return fmt::format("Проверка в {} · {}", time, tray_status_line(*diagnostics));
  return fmt::format("Последняя проверка в {}", time);
}

// The check's report with the connectivity of its probe, or of a recent baseline when it had none; a
// probed check ends the running check and is saved and journalled.
settings::OperationReport check_report_of(Controller& c, const event::CheckResult& result, SteadyTime now) {
  ControllerState& s = c.state;
  settings::OperationReport check = connection_check_report(result.report);
  // A result without a probe comes from the monitor. It returns here, so it is neither saved nor
  // journalled and does not end a running check.
  if (!result.probe) {
    if (s.baseline && now - s.baseline->at <= kBaselineReuse) {
      connectivity::write_connectivity_report(s.baseline->connectivity, check, advice_for(c, s.baseline->connectivity));
    }
    return check;
  }
  s.baseline = Baseline{now, result.probe->connectivity};
  connectivity::write_connectivity_report(result.probe->connectivity, check, advice_for(c, result.probe->connectivity));
  // The message comes from the status taken earlier in handle_check_result, so the saved details
  // describe the rules as they were at this check.
  check.details = fmt::format("{}\n{}\n{}", check.details, result.probe->route_lines, s.status.message);
  s.check_running = false;
  // Decided here by probed checks alone. A monitor result leaves it unchanged, which is how a
  // warning's texts outlive the next monitor passes.
  s.keep_report_texts =
      check.outcome == Outcome::Warning || check.outcome == Outcome::Error || s.switch_state == SwitchState::ResetNeeded;
  // A report that cannot be saved is logged and still journalled; the check itself does not fail.
  if (Result<void> saved = c.ports.reports->save_last_operation(check); !saved) {
    c.ports.log_error(fmt::format("Не удалось сохранить результат проверки: {}", saved.error().chain()));
  }
  push_journal_entry(s.journal, check);
  return check;
}

// The order matters: the repairs, the status, the network and the client view are brought up to
// date first, because the texts and the report are built from the state and not from the result
// alone.
PassEnd handle_check_result(Controller& c, event::CheckResult& result) {
  ControllerState& s = c.state;
  const SteadyTime now = c.ports.clock->monotonic_now();
  // Tested before anything is changed. PassEnd::Now skips the refresh, as the application is about
  // to exit.
  if (c.ports.facts && c.ports.facts->application_bundle_removed()) {
    c.exit_requested = true;
    return PassEnd::Now;
  }
  s.last_report = result.report;
  // Read into a local so that take_routing_status can still compare it with the kept status.
  // Without the facts port it equals the kept one and no message change is seen.
  settings::Status fresh = c.ports.facts ? c.ports.facts->read_routing_status() : s.status;
  check_for_repairs(c, now);
  take_routing_status(c, std::move(fresh));

  const auto* diagnostics = std::get_if<network::NetworkDiagnostics>(&result.report);
  take_network_report(s, diagnostics);
  // Uses the client view and the status just updated. While the same transitional state repeats,
  // its first time is kept, so a wait is measured from its beginning.
  remember_status_since(s.status_since, vpn_in_transition(s.cisco_client.vpn_state) || s.status.repairing_rules,
                        status_since_key(s.status, result.report), now);
  s.connection_text = connection_text(result, diagnostics, c.ports.clock->wall_now());

  const settings::OperationReport check = check_report_of(c, result, now);
  if (result.probe && s.keep_report_texts) {
    // The texts kept from now on are this check's own, not the activity text its start left.
    s.activity_text = check.title;
    s.report_text = fmt::format("{}\n{}", check.title, check.body);
  } else if (!s.keep_report_texts) {
    s.activity_text = check_texts(s, result.report, check);
    s.report_text = s.activity_text;
  }
  return PassEnd::Refresh;
}

void handle_probe_result(Controller& c, event::ProbeResult& probe) {
  ControllerState& s = c.state;
  // Dated by when the probe was made, not by its arrival, so a late delivery does not lengthen the
  // 89 s of reuse.
  s.baseline = Baseline{probe.probed_at, probe.connectivity};
  const std::optional<connectivity::Advice> advice = advice_for(c, probe.connectivity);
  settings::OperationReport check = connection_check_report(probe.report);
  connectivity::write_connectivity_report(probe.connectivity, check, advice);
  check.details = fmt::format("{}\n{}\n{}", check.details, probe.route_lines, s.status.message);
  // Gives a change only once it has settled, so a single failed probe reaches neither the journal
  // nor the user.
  if (std::optional<connectivity::AcceptedAdvice> change =
          connectivity::debounce_network_change(s.debounce, advice, probe.probed_at)) {
    // An accepted change without advice means that there is nothing left to complain about, hence
    // the title of recovery.
    if (!change->value) check.title = "Проверка внешнего доступа восстановилась";
    if (change->notify) notify_if_allowed(c, "brivel.connectivity", check);
    push_journal_entry(s.journal, std::move(check));
  }
  // Set after the debounce has run: true while a change is waiting to settle, false once it is
  // accepted or gone.
  s.connectivity_watch->store(s.debounce.candidate_since.has_value());
}

// ---- Notification answers and corporate access results.

void handle_notification(Controller& c, event::Notification& notification) {
  ControllerState& s = c.state;
  std::visit(
      [&](auto& answer) {
        using A = std::decay_t<decltype(answer)>;
        if constexpr (std::is_same_v<A, event::PermissionAnswer>) {
          if (s.permission_pending > 0) --s.permission_pending;
          // The answer holds either a flag or an error text. A null pointer here means an error,
          // which counts as not allowed but gets its own wording.
          const bool* flag = std::get_if<bool>(&answer.granted);
          s.notifications_allowed = flag && *flag;
          s.notification_text = !flag  ? "Не удалось включить уведомления"
                                : *flag ? "Уведомления включены"
                                        : "Уведомления выключены в macOS";
          if (!s.test_requested) return;
          // Cleared before the outcome is known, so one request is served by one answer.
          s.test_requested = false;
          if (s.notifications_allowed) {
            settings::OperationReport report = operation::new_operation_report(
                "Уведомления Brivel работают", "Это проверочное уведомление. VPN-подключения не изменялись.", "",
                Outcome::Success);
            push_journal_entry(s.journal, report);
            // Counted before the post, so that the delivery answer finds something to take off.
            ++s.test_pending;
            notify(c, "brivel.test", report);
          } else {
            // Null when the user simply refused; the report then has no details.
            const auto* error = std::get_if<std::string>(&answer.granted);
            s.pending_report = operation::new_operation_report(
                "Уведомления недоступны",
                "Разрешите уведомления Brivel в настройках macOS. Статус переключения и подробности доступны в "
                "меню приложения.",
                error ? *error : std::string(), Outcome::Warning);
          }
        } else if constexpr (std::is_same_v<A, event::DeliveryAnswer>) {
          // Answers for other notifications do not touch the test count, and a surplus answer
          // leaves it at zero.
          if (answer.notification_id == "brivel.test" && s.test_pending > 0) --s.test_pending;
          if (!answer.error) return;
          s.notification_text = "Уведомление не доставлено — проверьте настройки";
          c.ports.log_error(fmt::format("Ошибка уведомления: {}", *answer.error));
        } else if constexpr (std::is_same_v<A, event::CorporateAccessOpened>) {
          // Opening Cisco is pointless until the service is ready and idle, so a click before that
          // is dropped. The posted action reuses the way the menu opens it.
          if (service_ready(s) && !s.operation_running) post(c, event::Action{"cisco"});
        } else {
          // This last branch serves any remaining kind that has a title and a body. During a
          // switch the click is ignored, so it can neither open the window nor replace the pending
          // report.
          if (switching(s)) return;
          // A notification whose report has left the journal is brought back from its own title
          // and body; one still there just opens the window.
          if (!find_journal_entry(s.journal, answer.title, answer.body)) {
            s.pending_report = settings::OperationReport{answer.title, answer.body, "", Outcome::Success, std::nullopt};
          }
          post(c, event::OpenSettings{});
        }
      },
      notification.kind);
}

bool failing(const settings::ResourceStatus& resource) {
  return resource.status == settings::ResourceState::DnsError || resource.status == settings::ResourceState::Unreachable;
}

// Compares the previous resource list with the new one per group, which is why s.resources is
// replaced only after the loop.
void handle_access_result(Controller& c, event::AccessResult& result) {
  ControllerState& s = c.state;
  struct Group {
    std::string_view id;
    settings::ResourceRoute route;
    std::string_view advice;
  };
  // A resource on a route without a row here gets no notification, even when it is listed as
  // unreachable.
  static constexpr Group kGroups[] = {
      {"brivel.corporate-access", settings::ResourceRoute::Cisco, "Попробуйте переподключить Cisco."},
      {"brivel.direct-access", settings::ResourceRoute::Direct, "Проверьте прямое подключение к сайту."},
  };
  for (const Group& group : kGroups) {
    const auto failing_in = [&](const std::vector<settings::ResourceStatus>& list) {
      for (const settings::ResourceStatus& r : list) {
        if (r.route == group.route && failing(r)) return true;
      }
      return false;
    };
    // Withdrawn only when the group goes from some failure to none. One address still failing
    // keeps the notification.
    if (failing_in(s.resources) && !failing_in(result.resources)) remove_delivered(c, group.id);

    std::string addresses;
    for (const settings::ResourceStatus& r : result.resources) {
      if (r.route != group.route) continue;
      // The unreachable list only filters; the order of addresses follows the resource list.
      // Resources a.corp and b.corp with unreachable b.corp, a.corp give "a.corp, b.corp".
      if (std::find(result.unreachable.begin(), result.unreachable.end(), r.address) == result.unreachable.end()) {
        continue;
      }
      if (!addresses.empty()) addresses += ", ";
      addresses += r.address;
    }
    if (addresses.empty()) continue;
    settings::OperationReport report = operation::new_operation_report(
        "Рабочий ресурс недоступен", fmt::format("Три проверки подряд без ответа: {}. {}", addresses, group.advice),
        "", Outcome::Warning);
    notify_if_allowed(c, group.id, report);
    push_journal_entry(s.journal, std::move(report));
  }
  s.resources = std::move(result.resources);
}

}  // namespace

void remember_status_since(std::optional<StatusSince>& slot, bool condition, std::string key, SteadyTime now) {
  if (!condition) {
    slot.reset();
  } else if (!slot || slot->key != key) {
    slot = StatusSince{std::move(key), now};
  }
}

operation::HelperResult power_change_outcome(bool target_on, settings::PowerState state, std::string text,
                                             const std::function<Result<void>()>& remove_session) {
  // A confirmed direction passes the worker's text on. The two confirmed cases come first, so
  // everything below them is a mismatch.
  if (target_on && state == PowerState::Running) return {false, std::move(text)};
  if (!target_on && state == PowerState::Stopped) {
    // The network is already restored here, but a record left behind would still describe a
    // session, so a failed removal makes the whole change a failure.
    if (Result<void> removed = remove_session(); !removed) {
      return {true, fmt::format("Сеть восстановлена. Не удалось удалить отметку сессии: {}", removed.error().chain())};
    }
    return {false, std::move(text)};
  }
  // Reached, for example, by a switch-on that still reads Starting. The worker's text is dropped,
  // as it claims a success the state does not show.
  return {true, "Системная служба не подтвердила переключение."};
}

namespace {

// The dispatch table: one row per event, so a new event does not build until it has its row.
PassEnd dispatch(Controller& c, event::Action& e) {
  handle_action(c, e);
  return PassEnd::Refresh;
}
PassEnd dispatch(Controller& c, event::OpenSettings&) {
  handle_open_settings(c);
  return PassEnd::Refresh;
}
PassEnd dispatch(Controller& c, event::Power& e) {
  handle_power(c, e);
  return PassEnd::Refresh;
}
PassEnd dispatch(Controller& c, event::RoutingAutomation& e) {
  handle_routing_automation(c, e);
  return PassEnd::Refresh;
}
PassEnd dispatch(Controller& c, event::CheckConnections&) {
  handle_check_connections(c);
  return PassEnd::Refresh;
}
PassEnd dispatch(Controller& c, event::PowerFinished& e) {
  handle_power_finished(c, e);
  return PassEnd::Refresh;
}
PassEnd dispatch(Controller& c, event::RoutingFinished& e) {
  handle_routing_finished(c, e);
  return PassEnd::Refresh;
}
// One of the handlers that choose the end of the pass themselves, here to exit without a refresh.
PassEnd dispatch(Controller& c, event::CheckResult& e) { return handle_check_result(c, e); }
PassEnd dispatch(Controller& c, event::ProbeResult& e) {
  handle_probe_result(c, e);
  return PassEnd::Refresh;
}
PassEnd dispatch(Controller& c, event::Notification& e) {
  handle_notification(c, e);
  return PassEnd::Refresh;
}
PassEnd dispatch(Controller& c, event::AccessResult& e) {
  handle_access_result(c, e);
  return PassEnd::Refresh;
}
PassEnd dispatch(Controller& c, event::Switch& e) { return handle_switch(c, e); }
PassEnd dispatch(Controller& c, event::SwitchProgress& e) {
  handle_switch_progress(c, e);
  return PassEnd::Refresh;
}
PassEnd dispatch(Controller& c, event::ClientStatus& e) {
  handle_client_status(c, e);
  return PassEnd::Refresh;
}
PassEnd dispatch(Controller& c, event::SwitchFinished& e) { return handle_switch_finished(c, e); }
// Never accepted: accept() records the phases and leaves the rest to the refresh.
PassEnd dispatch(Controller&, event::StatusPhase&) { return PassEnd::Refresh; }
PassEnd dispatch(Controller&, event::PhaseAbandoned&) { return PassEnd::Refresh; }
// Has no state of its own to change: the refresh after it re-evaluates what depends on the time,
// such as the end of a settling wait.
PassEnd dispatch(Controller&, event::Tick&) { return PassEnd::Refresh; }
PassEnd dispatch(Controller&, event::UpdateReady&) { return PassEnd::Refresh; }
PassEnd dispatch(Controller&, event::UpdateInstalled&) { return PassEnd::Refresh; }

}  // namespace

// The overload is chosen by the alternative the variant holds. The event is taken by mutable
// reference and handlers move strings and lists out of it, so the caller must not read it
// afterwards.
PassEnd handle_accepted(Controller& c, ControllerEvent& event) {
  return std::visit([&](auto& e) { return dispatch(c, e); }, event);
}

}  // namespace brivel::controller
