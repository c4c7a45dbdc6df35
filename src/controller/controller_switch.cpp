/*
 * Carries the joint-mode switch through the controller's state, from the request to the helper's
 * final output. A start cancels the running check, raises the generation, publishes the shared
 * record and hands a worker its cancel token; progress and the end come back as events. The end
 * derives the new state from markers in the output, then saves, shows and journals a report. A
 * reset asked for while switching on only cancels the worker, and the end of that switch posts the
 * reset as a new event.
 */
#include "controller/controller_switch.h"

#include <fmt/core.h>

#include "connectivity/connectivity_report.h"
#include "operation/operation_reports.h"
#include "settings/model/service.h"

namespace brivel::controller {
namespace {

constexpr char kCancelling[] = "Отменяю подключение и сбрасываю настройки…";
constexpr char kCheckingStart[] = "Проверяю исходное состояние подключений…";
constexpr char kRouteChanged[] = "Соединение изменилось · уточняю маршруты…";
constexpr char kNoSessionConfirmed[] = "Обработчик не подтвердил активную сессию; выберите стандартный режим";
// Searched for in the helper's text, so it has to match the wording used there.
constexpr char kResetUnfinished[] = "Сброс не завершён";

void show_report(Controller& c, const settings::OperationReport& report) {
  ControllerState& s = c.state;
  s.activity_text = report.title;
  s.report_text = fmt::format("{}\n{}", report.title, report.body);
  if (s.notifications_allowed && c.ports.notifier) c.ports.notifier->post_notification("brivel.switch", report);
}

// Without a facts port this counts as success, so callers report no failed write.
Result<void> save_session(Controller& c, const settings::Session& session) {
  return c.ports.facts ? c.ports.facts->save_session(session) : Result<void>{};
}

void set_store_busy(Controller& c, bool busy) {
  if (c.ports.window && c.ports.window->main_window_exists()) c.ports.window->set_store_busy(busy);
}

}  // namespace

PassEnd handle_switch(Controller& c, const event::Switch& e) {
  ControllerState& s = c.state;
  // The generation stays as it is, so the running worker's SwitchFinished still matches; the reset
  // is posted from there.
  if (e.reset && s.switch_state == SwitchState::SwitchingOn) {
    s.cancel_requested = true;
    s.switch_cancel->cancel();
    s.activity_text = kCancelling;
    s.report_text = kCancelling;
    return PassEnd::Refresh;
  }
  s.check_cancel->cancel();
  s.check_running = false;
  s.baseline.reset();
  s.cisco_client = ConnectionView{};
  s.connection_text = std::string(kWaitingForCheck);
  // Raised before the record is published and the worker started, so both carry the new number:
  // from 6 to 7, a result still marked 6 belongs to the past.
  ++s.generation;
  s.switch_state = e.reset ? SwitchState::Resetting : SwitchState::SwitchingOn;
  s.cancel_requested = false;
  s.failure_latch = {};
  // The mark is written before the worker starts, so a switch cut short leaves a record that asks
  // for recovery. A failed write is only logged.
  if (s.session) {
    s.session->recovery_needed = true;
    if (Result<void> saved = save_session(c, *s.session); !saved) {
      c.ports.log_error(fmt::format("Не удалось сохранить состояние сессии: {}", saved.error().chain()));
    }
  }
  publish_worker_shared(s);
  ++s.permission_pending;
  if (c.ports.notifier) c.ports.notifier->request_permission();
  set_store_busy(c, true);
  s.switch_mode = e.reset ? "reset" : "on";
  // A fresh token, since the previous one may already be cancelled and would stop the new worker
  // too.
  s.switch_cancel = std::make_shared<control::CancelToken>();
  s.activity_text = kCheckingStart;
  s.report_text = kCheckingStart;
  if (c.ports.workers) c.ports.workers->start_mode_switch(s.switch_cancel, s.generation, e.reset);
  return PassEnd::Refresh;
}

void handle_switch_progress(Controller& c, event::SwitchProgress& e) {
  // Shown first, because the journal entry takes the report's contents.
  show_report(c, e.report);
  push_journal_entry(c.state.journal, std::move(e.report));
}

void handle_client_status(Controller& c, const event::ClientStatus& e) {
  ControllerState& s = c.state;
  const auto* code = std::get_if<ClientCode>(&e.result);
  // A failed check read neither client: the view stays as the last one that did.
  if (code) set_cisco_client_status(s.cisco_client, *code);
  // Connecting, Disconnected and a failed check leave the switch state unchanged.
  SwitchState wanted = s.switch_state;
  if (code && *code == ClientCode::ConnectedWithTunnel) wanted = SwitchState::Active;
  if (code && *code == ClientCode::ConnectedWithoutTunnel) wanted = SwitchState::CiscoWithoutAmnezia;
  if (wanted != s.switch_state) {
    s.switch_state = wanted;
    publish_worker_shared(s);
  }
  // Called for every result, so the latch also sees the ones that break a run of failures. After a
  // connected result, the first Disconnected changes no text and the second one does.
  if (connectivity::note_repeated_failure(s.failure_latch, code && *code == ClientCode::Disconnected)) {
    s.activity_text = kRouteChanged;
    s.report_text = kRouteChanged;
    s.cisco_client = ConnectionView{};
  }
}

PassEnd handle_switch_finished(Controller& c, event::SwitchFinished& e) {
  ControllerState& s = c.state;
  operation::HelperResult result = std::move(e.result);
  if (c.ports.facts) {
    s.status = c.ports.facts->read_routing_status();
    s.routing_enabled = c.ports.facts->routing_enabled();
  }

  const bool reset_mode = s.switch_mode == "reset";
  // The marker counts whatever the mode or the failure flag; without it, only a reset that did not
  // fail is done.
  const bool reset_done = settings::has_reset_marker(result.text) || (reset_mode && !result.failed);
  std::optional<settings::Session> fresh;
  if (std::optional<std::string_view> marker = settings::find_session_marker(result.text)) {
    if (Result<settings::Session> parsed = settings::parse_session(*marker)) fresh = std::move(*parsed);
  }
  // A switch-on needs a readable session line as proof. Output of just "Готово" becomes a failure,
  // and with no older session the state ends as Standard.
  if (!result.failed && s.switch_mode == "on" && !fresh) result = {true, kNoSessionConfirmed};

  // Tested before the session, so output holding both markers ends as Standard.
  if (reset_done) {
    s.switch_state = SwitchState::Standard;
    s.session.reset();
    if (Result<void> removed = c.ports.facts ? c.ports.facts->remove_session() : Result<void>{}; !removed) {
      result = {true, fmt::format("Настройки сброшены, но отметка сессии не удалена: {}", removed.error().chain())};
    }
  } else if (fresh) {
    // The state is Active even if the record cannot be saved; only the report turns into a
    // failure.
    s.switch_state = SwitchState::Active;
    if (Result<void> saved = save_session(c, *fresh); !saved) {
      result = {true, fmt::format("VPN подключены, но сохранить наблюдение не удалось: {}", saved.error().chain())};
    }
    s.session = std::move(fresh);
  } else {
    // The session in memory goes first, then the stored record; a failed read counts as none. Any
    // session left, or an unfinished reset, gives ResetNeeded.
    if (!s.session) {
      if (c.ports.facts) {
        Result<std::optional<settings::Session>> read = c.ports.facts->read_session();
        if (read && *read) s.session = std::move(**read);
      }
    }
    s.switch_state = (s.session || reset_mode) ? SwitchState::ResetNeeded : SwitchState::Standard;
  }
  publish_worker_shared(s);

  if (s.cancel_requested && !reset_done) {
    s.cancel_requested = false;
    if (result.text.find(kResetUnfinished) == std::string::npos) {
      // Returns before the busy flag is cleared and before any report, so the page stays busy
      // until the reset ends. The state is no longer SwitchingOn, so the posted event starts a
      // worker instead of cancelling again.
      if (c.ports.post) c.ports.post(event::Switch{true});
      return PassEnd::Now;
    }
  } else if (s.cancel_requested) {
    result.failed = false;
    // The cancelled switch has already been reset, so the report below is worded for a reset.
    s.switch_mode = "reset";
  }
  s.cancel_requested = false;
  set_store_busy(c, false);

  settings::OperationReport report = operation::switch_operation_report(s.switch_mode, result);
  if (e.connectivity) {
    const ControllerPorts& ports = c.ports;
    s.baseline = Baseline{ports.clock->monotonic_now(), *e.connectivity};
    // Appended before the report is saved, shown and journaled, so all three carry the
    // connectivity result.
    connectivity::append_connectivity_to_report(
        *e.connectivity, report, connectivity::connectivity_advice(*e.connectivity, advice_facts(s, ports.clock->wall_now())));
  }
  s.keep_report_texts = report.outcome == settings::Outcome::Warning ||
                        report.outcome == settings::Outcome::Error || s.switch_state == SwitchState::ResetNeeded;
  if (Result<void> saved = c.ports.reports->save_last_operation(report); !saved) {
    c.ports.log_error(fmt::format("Не удалось сохранить результат переключения: {}", saved.error().chain()));
  }
  show_report(c, report);
  push_journal_entry(s.journal, std::move(report));
  return PassEnd::Refresh;
}

}  // namespace brivel::controller
