/*
 * Runs one controller pass per event. accept() decides whether the event still fits the state,
 * handle_accepted() changes the state, and refresh() publishes a pending report, may start an
 * update install, redraws tray and page and picks the next wake-up. A refused event still leads to
 * the refresh, which is how timer ticks and phase records take effect. Results of background work
 * carry a generation, and one that differs from the state's is refused as outdated. Everything
 * shown is derived anew from ControllerState in each refresh.
 */
#include "controller/controller.h"

#include <type_traits>
#include <variant>

#include <fmt/core.h>

#include "connectivity/connectivity_advice.h"
#include "domain_routing/service/routing_status_reader.h"
#include "controller/controller_handlers.h"

namespace brivel::controller {
namespace {

using namespace std::chrono_literals;
using desktop::runtime::ExitRequest;
using desktop::runtime::Wake;
using settings::PowerState;

// Used both by activity_of, which shows the waiting text for this long, and by next_wake, which
// wakes when it ends.
constexpr auto kStatusSettle = 15s;
// A check shorter than this shows no text, which avoids flicker. next_wake adds the same value, so
// the pass it asks for comes when the text is due.
constexpr auto kPhaseGrace = 400ms;
// Counted from the moment of probing, not of arrival: a result that waited 90 s or more in the
// channel is refused.
constexpr auto kProbeLife = 90s;

// Whether the kind's handler gets the event. Records and removes monitor phases on the way, as
// those happen whether or not the result itself is accepted.
bool accept(ControllerState& s, ControllerEvent& event, SteadyTime now) {
  const bool ready = service_ready(s);
  const auto current = [&](std::uint64_t generation) { return generation == s.generation; };
  return std::visit(
      [&](auto& e) -> bool {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, event::Switch>) {
          // A reset may interrupt switching on, so it passes before the busy checks below, which
          // would refuse it.
          if (e.reset && s.switch_state == SwitchState::SwitchingOn) return true;
          return ready && !s.operation_running && !switching(s);
        } else if constexpr (std::is_same_v<E, event::SwitchProgress>) {
          // Once cancelling was requested, late progress must not replace the text on show.
          return current(e.generation) && !s.cancel_requested;
        } else if constexpr (std::is_same_v<E, event::ClientStatus>) {
          // Erased before the result is judged; otherwise a refused result would leave its phase
          // behind and its text on show.
          s.phases.erase({CheckPhase::JointSession, e.generation});
          return ready && current(e.generation) && joint_session_up(s.switch_state);
        } else if constexpr (std::is_same_v<E, event::CheckConnections>) {
          return ready && !s.operation_running && !switching(s) && !s.check_running;
        } else if constexpr (std::is_same_v<E, event::AccessResult>) {
          return ready && current(e.generation) && !s.operation_running && !switching(s);
        } else if constexpr (std::is_same_v<E, event::CheckResult>) {
          // A result without a probe ends the Status phase and the wait for the first check, even
          // if it is refused below.
          if (!e.probe) {
            s.phases.erase({CheckPhase::Status, e.generation});
            s.first_check_pending = false;
          }
          // A routing automation cancels a running check without a new generation: its result,
          // made of cancelled probes, arrives with a current generation and must not count.
          if (e.probe && !s.check_running) return false;
          return ready && current(e.generation) && !switching(s);
        } else if constexpr (std::is_same_v<E, event::ProbeResult>) {
          s.phases.erase({CheckPhase::Connectivity, e.generation});
          // The probe must also not overlap with work that may change the network: any running
          // operation, check or switch refuses it.
          if (!ready || now - e.probed_at >= kProbeLife || !current(e.generation) || s.operation_running ||
              s.check_running || switching(s)) {
            return false;
          }
          // With no recorded network state there is nothing to compare with. Otherwise the report
          // must describe the same network, and a failed report, which holds no
          // NetworkDiagnostics, is refused.
          if (!s.network_state) return true;
          const auto* report = std::get_if<network::NetworkDiagnostics>(&e.report);
          return report && network::network_state_equal(report->path, *s.network_state);
        } else if constexpr (std::is_same_v<E, event::SwitchFinished>) {
          // Asks for nothing but the generation, so the end of a switch gets through even when the
          // service is no longer ready.
          return current(e.generation);
        } else if constexpr (std::is_same_v<E, event::Power>) {
          if (s.operation_running || switching(s)) return false;
          // Starting accepts "on" and Restoring accepts "off", so an unfinished change can be
          // repeated in the same direction but not reversed.
          return e.on ? (s.power_state == PowerState::Starting || s.power_state == PowerState::Stopped)
                      : (s.power_state == PowerState::Running || s.power_state == PowerState::Restoring);
        } else if constexpr (std::is_same_v<E, event::RoutingAutomation>) {
          return s.routing_supported && ready && !s.operation_running && !switching(s);
        } else if constexpr (std::is_same_v<E, event::StatusPhase>) {
          // Recording is all there is to do. Returning false skips the handler, and the refresh
          // that follows schedules the wake-up for this phase.
          s.phases[{e.phase, e.generation}] = now;
          return false;
        } else if constexpr (std::is_same_v<E, event::PhaseAbandoned>) {
          s.phases.erase({e.phase, e.generation});
          return false;
        } else if constexpr (std::is_same_v<E, event::Tick> || std::is_same_v<E, event::UpdateReady> ||
                             std::is_same_v<E, event::UpdateInstalled>) {
          return false;
        } else {
          // Action, Notification, OpenSettings, PowerFinished and RoutingFinished: always.
          return true;
        }
      },
      event);
}

// Step 1: a report a handler left is shown, saved and journalled.
void publish_pending_report(Controller& c) {
  ControllerState& s = c.state;
  if (!s.pending_report) return;
  // Moving the report out leaves the optional engaged, so without the reset the next pass would
  // publish an emptied report.
  settings::OperationReport report = std::move(*s.pending_report);
  s.pending_report.reset();
  s.activity_text = report.title;
  s.report_text = fmt::format("{}\n{}", report.title, report.body);
  // A failed save is logged and no more; the report is still shown and journalled.
  if (Result<void> saved = c.ports.reports->save_last_operation(report); !saved) {
    c.ports.log_error(fmt::format("Не удалось сохранить отчёт: {}", saved.error().chain()));
  }
  push_journal_entry(s.journal, std::move(report));
}

// Step 2. True when the pass ends here (an install started, or one runs).
bool start_update_install(Controller& c) {
  const ControllerState& s = c.state;
  // Installing waits until nothing is running and no power change is under way.
  if (s.operation_running || switching(s) || s.check_running || s.power_target || !c.ports.updates) return false;
  if (c.ports.desktop) {
    std::optional<bool> dirty = c.ports.desktop->settings_dirty();
    // No answer about unsaved settings counts as unsaved, so an install is not started on a guess.
    if (!dirty || *dirty) return false;
  }
  const InstallStart started = c.ports.updates->start_pending_install();
  return started == InstallStart::BusyInstalling || started == InstallStart::Started;
}

// A change under way takes precedence over the stored state, which may still name the old one.
PowerTexts power_texts(const ControllerState& s) {
  PowerTexts texts;
  if (s.power_target) {
    texts.status = *s.power_target ? "Включаем Brivel…" : "Останавливаем службу и восстанавливаем сеть…";
  } else {
    switch (s.power_state) {
      case PowerState::Running: texts.status = "Brivel включена"; break;
      case PowerState::Starting: texts.status = "Включение не завершено"; break;
      case PowerState::Restoring: texts.status = "Выключение не завершено"; break;
      case PowerState::Stopped: texts.status = "Brivel выключена"; break;
    }
  }
  // The same split as in accept() for Power, so the action offered is one that the state would
  // take.
  const bool running_side = s.power_state == PowerState::Running || s.power_state == PowerState::Restoring;
  texts.action = running_side ? "power-off" : "power-on";
  texts.monitoring = service_ready(s);
  return texts;
}

// The first match wins, from what the user started down to background phases. Nothing means the
// tray shows no activity.
std::optional<std::string> activity_of(const ControllerState& s, SteadyTime now) {
  if (s.cancel_requested || switching(s)) return s.report_text;
  if (s.operation_running) return "Настраиваю доменную маршрутизацию…";
  if (s.check_running) return std::string(kCheckingConnections);
  if (s.status_since && now - s.status_since->since < kStatusSettle) {
    return "Ожидаю подтверждения правил и подключений…";
  }
  if (s.services_loading > 0) return "Загружаю список подключений…";
  if (s.permission_pending > 0) return "Ожидаю разрешение на уведомления…";
  if (s.test_pending > 0) return "Отправляю проверочное уведомление…";
  if (s.first_check_pending) return "Проверяю исходное состояние подключений…";
  if (std::optional<std::string_view> text = pending_check_text(s.phases, now)) return std::string(*text);
  return std::nullopt;
}

std::string tooltip_of(const ControllerState& s, TrayState tray_state, SteadyTime now,
                       std::chrono::system_clock::time_point wall_now) {
  if (s.power_warning) return *s.power_warning;
  std::string second = s.report_text;
  // Advice replaces the last report's text while the baseline is fresh and no debounce candidate
  // is waiting, as a candidate means the measured state may be changing.
  if (s.baseline && now - s.baseline->at < kBaselineLife && !s.debounce.candidate_since) {
    if (std::optional<connectivity::Advice> advice =
            connectivity::connectivity_advice(s.baseline->connectivity, advice_facts(s, wall_now))) {
      second = advice->title;
    }
  }
  return fmt::format("{}\n{}", tray_state_title(tray_state), second);
}

std::optional<SteadyTime> next_wake(const ControllerState& s, SteadyTime now) {
  std::optional<SteadyTime> earliest;
  const auto consider = [&](SteadyTime at) {
    // Deadlines already reached are dropped, or the loop would wake again and again for them. With
    // a status 5 s old and a phase 0.1 s old, the candidates are 10 s and 0.3 s ahead, and the
    // phase wins.
    if (at > now && (!earliest || at < *earliest)) earliest = at;
  };
  if (s.baseline) consider(s.baseline->at + kBaselineLife);
  if (s.status_since) consider(s.status_since->since + kStatusSettle);
  for (const auto& [key, started] : s.phases) consider(started + kPhaseGrace);
  return earliest;
}

void refresh(Controller& c, Wake& wake) {
  ControllerState& s = c.state;
  // Comes first because the texts below read report_text, and because a started install ends the
  // pass before anything is drawn.
  publish_pending_report(c);
  if (start_update_install(c)) return;

  const bool menu_enabled = !s.operation_running && !switching(s);
  const std::string_view title = power_item_title(s.power_state);
  if (c.ports.tray) {
    c.ports.tray->set_item_enabled("quit", menu_enabled);
    c.ports.tray->set_item_enabled("power", menu_enabled);
    // The title is written only when it differs from the one in the menu.
    if (c.ports.tray->item_title("power") != title) c.ports.tray->set_item_title("power", title);
  }

  const PowerTexts power = power_texts(s);
  const SteadyTime now = c.ports.clock->monotonic_now();
  // Without a ready service the tray shows VpnOff and the power text, whatever the last known
  // connections were. No wake-up is set on this path.
  if (!service_ready(s)) {
    if (c.ports.tray) {
      std::optional<std::string_view> activity;
      if (s.power_target) activity = power.status;
      c.ports.tray->show_tray_state(TrayState::VpnOff, activity, s.power_warning ? *s.power_warning : power.status);
    }
    if (c.ports.desktop) c.ports.desktop->emit_desktop_state(s, power, false);
    return;
  }

  s.operation_busy->store(s.operation_running || s.check_running);
  if (c.ports.desktop) c.ports.desktop->emit_desktop_state(s, power, true);
  const std::optional<std::string> activity = activity_of(s, now);
  const TrayState tray_state = tray_state_of(s.cisco_client, s.status);
  if (c.ports.tray) {
    c.ports.tray->show_tray_state(tray_state, activity, tooltip_of(s, tray_state, now, c.ports.clock->wall_now()));
  }
  if (c.exit_requested) return;
  // With no deadline ahead, wake stays empty as set at the start of the pass.
  if (std::optional<SteadyTime> at = next_wake(s, now)) wake = *at;
}

}  // namespace

void publish_worker_shared(ControllerState& state) {
  // The three values are replaced together under the lock, so a reader holding the same mutex
  // cannot pair a new generation with an old session.
  std::lock_guard lock(state.worker_shared->mutex);
  state.worker_shared->value = WorkerShared{state.generation, state.switch_state, state.session};
}

bool service_ready(const ControllerState& state) {
  // A power change under way makes the service not ready even while the stored state is still
  // Running.
  return state.power_state == PowerState::Running && !state.power_target;
}

connectivity::AdviceFacts advice_facts(const ControllerState& state, std::chrono::system_clock::time_point wall_now) {
  // Filled by position, so the order must follow the fields of AdviceFacts.
  return {state.status, state.routing_enabled, state.switch_state == SwitchState::ResetNeeded,
          state.cisco_client.amnezia == AmneziaState::TunnelUp, wall_now};
}

std::string install_message(std::string_view version) { return fmt::format("Устанавливаю Brivel {}…", version); }

std::string_view power_item_title(PowerState state) {
  switch (state) {
    case PowerState::Running: return "Остановить службу";
    case PowerState::Starting: return "Повторить включение";
    case PowerState::Restoring: return "Завершить выключение";
    case PowerState::Stopped: return "Запустить службу";
  }
  return "Запустить службу";
}

TrayState tray_state_of(const ConnectionView& view, const settings::Status& status) {
  const bool cisco = view.vpn_state == VpnState::Connected;
  const bool amnezia = view.amnezia == AmneziaState::TunnelUp;
  if (cisco && amnezia) {
    // All four conditions are needed: rules that are ready but not current, or that belong to
    // another mode, leave the state unconfirmed.
    const bool confirmed = status.ready && domain_routing::service::status_is_current(status) &&
                           status.public_zones_active && status.mode == settings::RoutingMode::Together;
    return confirmed ? TrayState::BothConfirmed : TrayState::BothUnconfirmed;
  }
  if (cisco) return TrayState::CiscoOnly;
  // Only a Cisco known to be off makes the tunnel the only VPN; an unread one confirms nothing.
  if (amnezia && view.vpn_state != VpnState::Unknown) return TrayState::AmneziaOnly;
  return TrayState::VpnOff;
}

std::string_view tray_state_title(TrayState tray_state) {
  switch (tray_state) {
    case TrayState::CiscoOnly: return "Подключён корпоративный VPN";
    case TrayState::AmneziaOnly: return "Подключена только AmneziaVPN";
    case TrayState::BothUnconfirmed: return "Оба VPN подключены · правила ещё не подтверждены";
    case TrayState::BothConfirmed: return "Оба VPN подключены · доменные правила подтверждены";
    // Shares the title below, which also serves a value outside the enumerators.
    case TrayState::VpnOff: break;
  }
  return "VPN отключены";
}

std::optional<std::string_view> pending_check_text(
    const std::map<std::pair<CheckPhase, std::uint64_t>, SteadyTime>& phases, SteadyTime now) {
  for (const auto& [key, started] : phases) {
    // A phase begun 399 ms ago is passed over, one begun 400 ms ago is shown. The loop goes on, as
    // a later key may hold an older phase.
    if (started > now || now - started < kPhaseGrace) continue;
    return key.first == CheckPhase::Connectivity ? "Проверяю доступность HTTPS…" : "Обновляю состояние подключений…";
  }
  return std::nullopt;
}

void handle_controller_event(Controller& c, ControllerEvent event, Wake& wake) {
  // Both are cleared first, so that a wake-up or exit request from the previous pass does not
  // carry over.
  wake = std::monostate{};
  c.exit_requested = false;
  // Handled ahead of the installing check below, which would otherwise drop the event if the
  // updater still reports an install. The lock is released before the restart is asked for, and no
  // refresh follows.
  if (std::holds_alternative<event::UpdateInstalled>(event)) {
    c.state.app_lock.reset();
    c.state.restarting = true;
    if (c.ports.application) c.ports.application->restart();
    return;
  }
  // During an install the event is dropped whole: no phase is recorded, no handler runs and
  // nothing is redrawn.
  if (c.ports.updates && c.ports.updates->installing()) return;
  if (accept(c.state, event, c.ports.clock->monotonic_now())) {
    // A handler can end the pass without a refresh; its exit request still has to reach the loop.
    if (handle_accepted(c, event) == PassEnd::Now) {
      if (c.exit_requested) wake = ExitRequest{};
      return;
    }
  }
  refresh(c, wake);
  // An exit request overrides any wake-up time.
  if (c.exit_requested) wake = ExitRequest{};
}

}  // namespace brivel::controller
