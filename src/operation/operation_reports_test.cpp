/*
 * Pins the wording and outcome of the reports built from helper output. The power and switch tests
 * run tables of helper results through one function each and compare title, body, outcome and
 * details, with the row's name in the failure message. The switch rows include outputs that match
 * several cases at once, so they also fix the order in which the cases are tried. The remaining
 * tests cover the cleaning and time stamp of a new report and the notice for an unfinished
 * session.
 */
#include "operation/operation_reports.h"

#include <chrono>

#include <gtest/gtest.h>

#include "core/text.h"

namespace brivel::operation {
namespace {

using settings::OperationReport;
using settings::Outcome;

// Cut to whole milliseconds and unsigned, like the report's timestamp, so the two can be compared
// directly.
std::uint64_t now_millis() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

TEST(NewOperationReport, TrimsDetailsAndStampsTheWallClock) {
  // The two readings enclose the call. The bounds are inclusive because all three times may fall
  // within the same millisecond.
  const std::uint64_t before = now_millis();
  const OperationReport report = new_operation_report(" Заголовок ", "Совет.", "  текст \n", Outcome::Running);
  const std::uint64_t after = now_millis();
  // The title keeps its outer spaces, while the same kind of spaces around the details are
  // removed.
  EXPECT_EQ(report.title, " Заголовок ");
  EXPECT_EQ(report.body, "Совет.");
  EXPECT_EQ(report.details, "текст");
  ASSERT_TRUE(report.timestamp.has_value());
  EXPECT_GE(*report.timestamp, before);
  EXPECT_LE(*report.timestamp, after);

  // 0xFF cannot occur in UTF-8, and 0xC3 opens a two-byte character whose second byte is missing
  // here. Each becomes one U+FFFD, and the white space after the broken byte is still trimmed.
  const OperationReport broken = new_operation_report("t\xff", "b", " вывод \xC3 \n", Outcome::Error);
  EXPECT_EQ(broken.title, "t\uFFFD");
  EXPECT_EQ(broken.details, "вывод \uFFFD");
}

// Failures keep the title of the power change and the helper's text as body, even for "DNS
// недоступен", which has an explanation of its own. Cancellation is the exception and replaces the
// whole report; it is recognised both inside a longer sentence and in the administrator dialog's
// "User canceled. (-128)". The row with a warning ends its lines in CR LF, and neither the marker
// nor the carriage return may reach the body.
TEST(PowerOperationReport, ReadsWarningsAndExplainsFailures) {
  const struct {
    const char* name;
    PowerDirection direction;
    HelperResult result;
    std::string_view title;
    std::string_view body;
    Outcome outcome;
  } cases[] = {
      {"on", PowerDirection::On, {false, "Служба запущена\n"}, "Brivel включена", "Проверки сети возобновлены.",
       Outcome::Success},
      {"off", PowerDirection::Off, {false, ""}, "Brivel выключена",
       "Служба остановлена, сетевые изменения Brivel сняты.", Outcome::Success},
      {"off with a warning", PowerDirection::Off,
       {false, "Служба остановлена\r\nBRIVEL_WARNING: Маршрут 10.0.0.1 изменён другой программой.\r\n"},
       "Brivel выключена", "Маршрут 10.0.0.1 изменён другой программой.", Outcome::Warning},
      {"on failed, unknown cause", PowerDirection::On, {true, "Служба не ответила"}, "Не удалось включить Brivel",
       "Служба не ответила", Outcome::Warning},
      {"on failed, explained but not cancelled", PowerDirection::On, {true, "DNS недоступен"},
       "Не удалось включить Brivel", "DNS недоступен", Outcome::Warning},
      {"off failed", PowerDirection::Off, {true, "Нет ответа"}, "Не удалось завершить выключение", "Нет ответа",
       Outcome::Warning},
      {"on cancelled", PowerDirection::On, {true, "Не удалось включить: Операция отменена"}, "Операция отменена",
       "Текущая работа остановлена. Результат сброса указан в подробностях.", Outcome::Cancelled},
      {"off cancelled in the dialog", PowerDirection::Off, {true, "User canceled. (-128)"}, "Переключение отменено",
       "Запрос администратора отменён. Можно повторить переключение из меню Brivel.", Outcome::Cancelled},
  };
  for (const auto& c : cases) {
    const OperationReport report = power_operation_report(c.direction, c.result);
    EXPECT_EQ(report.title, c.title) << c.name;
    EXPECT_EQ(report.body, c.body) << c.name;
    EXPECT_EQ(report.outcome, c.outcome) << c.name;
    // Power reports keep the helper's output with its markers, so the expected details follow from
    // the input; the switch test has to spell them out.
    EXPECT_EQ(report.details, text::trim(c.result.text)) << c.name;
  }
}

// In "reset unfinished" the text also holds BRIVEL_RESET and the run failed, so the second case
// would match too; the order alone picks the first. In "off" the same marker comes from a
// successful run and leads to the standard-mode report. "on verified" and "on unverified" differ
// only in the BRIVEL_INTERNET_VERIFIED line, which turns a warning into a success.
TEST(SwitchOperationReport, TakesTheFirstMatchingCase) {
  // Put in front of several outputs to show that the session line is left out of the details and
  // does not affect the choice of report.
  const std::string session_line = "BRIVEL_SESSION={\"service\":{\"id\":\"A1\",\"name\":\"Work\"},\"amnezia\":\"utun4\"}";
  // Shared by the verified "on" row and the rows with no mode and with "join", which must give the
  // same report.
  const std::string joint_body =
      "Публичный HTTPS через Amnezia проверен. Cisco подключён; DNS и маршруты рабочих ресурсов проверены.";
  // Two rows show how warnings appear in the details: "BRIVEL_WARNING: Cisco медленный" loses its
  // marker and keeps its message, while a bare "BRIVEL_WARNING:" with no space after it still
  // counts as a warning and stays as it is.
  const struct {
    const char* name;
    std::optional<std::string_view> mode;
    HelperResult result;
    std::string_view title;
    std::string body;
    Outcome outcome;
    std::string_view details;
  } cases[] = {
      {"reset unfinished", "reset", {true, "BRIVEL_RESET\nСброс не завершён: маршрут изменён другой программой"},
       "Сброс не завершён",
       "Часть изменений осталась в журнале. Повторите стандартный режим; подробности доступны в отчёте.",
       Outcome::Warning, "Сброс не завершён: маршрут изменён другой программой"},
      {"failed after a reset", "on", {true, "Cisco ещё отключается\r\nBRIVEL_RESET\r\n"}, "Cisco ещё отключается",
       "Повторите совместный режим после завершения отключения в клиенте Cisco. Изменения Brivel сброшены; Amnezia "
       "не отключалась.",
       Outcome::Warning, "Cisco ещё отключается"},
      {"on with a warning", "on", {false, session_line + "\nBRIVEL_WARNING: Cisco медленный\nГотово"},
       "Совместный режим включён с предупреждением", "Проверьте состояние Cisco и предупреждения в подробностях.",
       Outcome::Warning, "Cisco медленный\nГотово"},
      {"reset with a warning", "reset", {false, "BRIVEL_RESET\nBRIVEL_WARNING:"}, "Настройки Brivel сброшены",
       "Проверьте состояние Cisco и предупреждения в подробностях.", Outcome::Warning, "BRIVEL_WARNING:"},
      {"failed", "on", {true, "Подключение AnyConnect не найдено"}, "Проверьте профиль AnyConnect",
       "Настройте подключение в Cisco. В «Настройки → Профили» укажите подключение Cisco и имена VPN-серверов своей "
       "организации, затем повторите режим.",
       Outcome::Warning, "Подключение AnyConnect не найдено"},
      {"profile problem at start", std::nullopt, {true, "Проверьте профиль Brivel: vpn_hosts: пусто"},
       "Проверьте настройки Brivel",
       "Откройте «Настройки → Профили», исправьте указанные в подробностях ошибки и повторите режим. Стандартный "
       "режим со сбросом доступен независимо от профиля.",
       Outcome::Warning, "Проверьте профиль Brivel: vpn_hosts: пусто"},
      {"on verified", "on", {false, session_line + "\nBRIVEL_INTERNET_VERIFIED\nМаршруты: 3\n"},
       "Amnezia + AnyConnect подключены", joint_body, Outcome::Success, "Маршруты: 3"},
      {"on unverified", "on", {false, session_line + "\nМаршруты: 3"}, "Доступ в интернет не подтверждён",
       "Настройка VPN завершилась без подтверждения публичного HTTPS через Amnezia. Проверьте подключение; "
       "стандартный режим доступен в меню.",
       Outcome::Warning, "Маршруты: 3"},
      {"off", "off", {false, "BRIVEL_RESET\nГотово"}, "Включён стандартный режим",
       "Изменения Brivel сброшены. Используйте Amnezia или AnyConnect через их клиенты. Состояние Amnezia не "
       "изменялось.",
       Outcome::Success, "Готово"},
      {"reset", "reset", {false, ""}, "Включён стандартный режим",
       "Изменения Brivel сброшены. Используйте Amnezia или AnyConnect через их клиенты. Состояние Amnezia не "
       "изменялось.",
       Outcome::Success, ""},
      {"no mode", std::nullopt, {false, "BRIVEL_INTERNET_VERIFIED\nok"}, "Amnezia + AnyConnect подключены",
       joint_body, Outcome::Success, "ok"},
      {"join", "join", {false, "ok"}, "Amnezia + AnyConnect подключены", joint_body, Outcome::Success, "ok"},
  };
  for (const auto& c : cases) {
    const OperationReport report = switch_operation_report(c.mode, c.result);
    EXPECT_EQ(report.title, c.title) << c.name;
    EXPECT_EQ(report.body, c.body) << c.name;
    EXPECT_EQ(report.outcome, c.outcome) << c.name;
    // Marker lines and the outer line endings must be gone: "BRIVEL_RESET\nГотово" leaves
    // "Готово", and an empty output leaves empty details.
    EXPECT_EQ(report.details, c.details) << c.name;
  }
}

TEST(UnfinishedSessionNotice, OnlyWhileRecoveringUnlessAReportWasChosen) {
  const OperationReport chosen = new_operation_report("Проверьте настройки Brivel", "…", "", Outcome::Warning);
  // The context is put in front of the message, which gives the "session.json: ..." chain expected
  // in the details below.
  const Result<std::optional<settings::Session>> broken =
      std::unexpected(Error::message("trailing characters at line 1 column 3").context("session.json"));
  // A read that succeeded but found no session, as opposed to a failed read.
  const Result<std::optional<settings::Session>> none = std::optional<settings::Session>();

  // The chosen report wins although recovery is running and the read failed, both of which would
  // otherwise shape a notice.
  EXPECT_EQ(unfinished_session_notice(chosen, true, broken), chosen);
  // A failed read alone raises no notice; recovery has to be running.
  EXPECT_EQ(unfinished_session_notice(std::nullopt, false, broken), std::nullopt);

  const std::optional<OperationReport> notice = unfinished_session_notice(std::nullopt, true, broken);
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->title, "Проверяю незавершённую сессию");
  EXPECT_EQ(notice->body, "Служба сверит сохранённый журнал с маршрутами. Подробности доступны в диагностике.");
  EXPECT_EQ(notice->details, "session.json: trailing characters at line 1 column 3");
  EXPECT_EQ(notice->outcome, Outcome::Warning);
  // Recovery without a stored session still gives the notice, with nothing to add as details.
  EXPECT_EQ(unfinished_session_notice(std::nullopt, true, none)->details, "");
}

}  // namespace
}  // namespace brivel::operation
