/*
 * Turns the outcome of a helper run into the report shown to the user. The power and switch
 * functions test the helper's text case by case, and the first match decides title, body and
 * outcome, so the order of the tests is part of the behaviour. Failure texts go through
 * explain_operation_error; the other reports are built by new_operation_report, which cleans the
 * text and adds the time. Nothing is kept between calls.
 */
#include "operation/operation_reports.h"

#include <chrono>

#include "control/failure_phrases.h"
#include "core/text.h"
#include "operation/error_explanation.h"
#include "operation/helper_output.h"
#include "platform/clock.h"
#include "settings/model/helper_markers.h"

namespace brivel::operation {
namespace {

using settings::OperationReport;
using settings::Outcome;

constexpr std::string_view kJointOnTitle = "Amnezia + AnyConnect подключены";
constexpr std::string_view kJointOnBody =
    "Публичный HTTPS через Amnezia проверен. Cisco подключён; DNS и маршруты рабочих ресурсов проверены.";

// The sign is tested before the conversion because a negative count cast to unsigned would become
// a huge time: -1 would turn into 18446744073709551615. Testing the clock's own ticks also catches
// a fraction of a millisecond before the epoch, which duration_cast would round to 0.
std::optional<std::uint64_t> wall_clock_millis() {
  const auto since_epoch = platform::real_clock().wall_now().time_since_epoch();
  if (since_epoch.count() < 0) return std::nullopt;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

}  // namespace

// Only the details are trimmed; spaces around the title and body stay. Bytes that are not UTF-8
// become U+FFFD, so " вывод \xC3 \n" is stored as "вывод " followed by U+FFFD.
OperationReport new_operation_report(std::string title, std::string body, std::string_view details,
                                     Outcome outcome) {
  // The details are the helper's or a tool's output: decoded here, so the stored report is text.
  return OperationReport{.title = text::decode_lossy(title),
                         .body = text::decode_lossy(body),
                         .details = text::decode_lossy(text::trim(details)),
                         .outcome = outcome,
                         .timestamp = wall_clock_millis()};
}

OperationReport power_operation_report(PowerDirection direction, const HelperResult& result) {
  const bool on = direction == PowerDirection::On;
  if (result.failed) {
    // The explanation is used only to recognise a cancellation. For other failures it is dropped,
    // so "DNS недоступен" keeps the power change's own title, with the raw text as both body and
    // details.
    OperationReport explained = explain_operation_error(result.text);
    if (explained.outcome == Outcome::Cancelled) return explained;
    return new_operation_report(on ? "Не удалось включить Brivel" : "Не удалось завершить выключение", result.text,
                                result.text, Outcome::Warning);
  }
  std::string title = on ? "Brivel включена" : "Brivel выключена";
  // A warning does not undo the change: the title still says on or off, and the first warning
  // replaces the usual body.
  if (std::optional<std::string_view> warning = first_helper_warning(result.text)) {
    return new_operation_report(std::move(title), std::string(*warning), result.text, Outcome::Warning);
  }
  return new_operation_report(std::move(title),
                              on ? "Проверки сети возобновлены." : "Служба остановлена, сетевые изменения Brivel сняты.",
                              result.text, Outcome::Success);
}

OperationReport switch_operation_report(std::optional<std::string_view> mode, const HelperResult& result) {
  // Markers are looked up in result.text, since the visible text has lost the marker lines; only
  // the visible text reaches the user.
  const std::string visible = visible_helper_text(result.text);
  // Must stay first, whether or not the run failed: the same output can hold the reset marker, and
  // the next case would then tell the user that the changes were reset.
  if (result.text.find(control::phrase::kResetUnfinished) != std::string::npos) {
    return new_operation_report(std::string(control::phrase::kResetUnfinished),
                                "Часть изменений осталась в журнале. Повторите стандартный режим; подробности "
                                "доступны в отчёте.",
                                visible, Outcome::Warning);
  }
  // Has to come before the general failure case below, which would give the explanation without
  // saying that the reset was done.
  if (result.failed && has_helper_line(result.text, settings::marker::kReset)) {
    OperationReport explained = explain_operation_error(visible);
    explained.body += " Изменения Brivel сброшены; Amnezia не отключалась.";
    return explained;
  }
  // The marker without its space: any warning the helper printed, wherever it stands.
  constexpr std::string_view kAnyWarning = settings::marker::kWarning.substr(0, settings::marker::kWarning.size() - 1);
  // A failed run with a warning is left to the next case, so that its error is explained instead
  // of being reported as a completed switch.
  if (!result.failed && result.text.find(kAnyWarning) != std::string::npos) {
    return new_operation_report(mode == "on" ? "Совместный режим включён с предупреждением" : "Настройки Brivel сброшены",
                                "Проверьте состояние Cisco и предупреждения в подробностях.", visible,
                                Outcome::Warning);
  }
  if (result.failed) return explain_operation_error(visible);
  // An empty mode compares unequal to any string, so a run without a mode passes both this case
  // and the next.
  if (mode == "on") {
    if (has_helper_line(result.text, settings::marker::kInternetVerified)) {
      return new_operation_report(std::string(kJointOnTitle), std::string(kJointOnBody), visible, Outcome::Success);
    }
    return new_operation_report("Доступ в интернет не подтверждён",
                                "Настройка VPN завершилась без подтверждения публичного HTTPS через Amnezia. "
                                "Проверьте подключение; стандартный режим доступен в меню.",
                                visible, Outcome::Warning);
  }
  if (mode == "reset" || mode == "off") {
    return new_operation_report("Включён стандартный режим",
                                "Изменения Brivel сброшены. Используйте Amnezia или AnyConnect через их клиенты. "
                                "Состояние Amnezia не изменялось.",
                                visible, Outcome::Success);
  }
  // Reached by successful runs without a mode or with one not handled above, such as "join".
  return new_operation_report(std::string(kJointOnTitle), std::string(kJointOnBody), visible, Outcome::Success);
}

std::optional<OperationReport> unfinished_session_notice(std::optional<OperationReport> chosen, bool recovering,
                                                         const Result<std::optional<settings::Session>>& session_read) {
  if (chosen) return chosen;
  if (!recovering) return std::nullopt;
  // The session itself is not looked at: a read that succeeded leaves the details empty even if it
  // found no session, and only a failed read adds its error chain.
  return new_operation_report("Проверяю незавершённую сессию",
                              "Служба сверит сохранённый журнал с маршрутами. Подробности доступны в диагностике.",
                              session_read ? std::string() : session_read.error().chain(), Outcome::Warning);
}

}  // namespace brivel::operation
