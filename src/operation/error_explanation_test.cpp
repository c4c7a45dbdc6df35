/*
 * Runs sample error sentences through explain_operation_error and compares the reports that come
 * back. The first test walks a table of texts, some of which hold phrases of more than one row, so
 * a reordered phrase table shows up here as a wrong title or outcome. The second test looks at the
 * advice. The calls share no state, so the cases can stand in any order, but a title reworded in
 * the phrase table must be reworded here too.
 */
#include "operation/error_explanation.h"

#include <gtest/gtest.h>

namespace brivel::operation {
namespace {

using settings::Outcome;

// Two cases open with "Не удалось закрепить прямой маршрут": the one that goes on to "уже
// существует другой точечный маршрут" must get the narrower title "Маршрут VPN-сервера занят", the
// other the general one. "операция отменена" differs from the cancelled phrase just in the case of
// its first letter, and falls to the catch-all.
TEST(ExplainOperationError, FirstMatchingRowInTableOrderWins) {
  const struct {
    std::string_view error;
    std::string_view title;
    Outcome outcome;
  } cases[] = {
      // Cancellation wins over any cause named with it.
      {"Не удалось проверить DNS: Операция отменена", "Операция отменена", Outcome::Cancelled},
      {"AnyConnect отключён, изменения приложения отменены: Операция отменена", "Операция отменена",
       Outcome::Cancelled},
      {"Не удалось запустить /usr/bin/osascript: execution error: User canceled. (-128)", "Переключение отменено",
       Outcome::Cancelled},
      {"Интернет через Amnezia не подтверждён: сервер Amnezia недоступен",
       "Интернет через Amnezia не подтверждён", Outcome::Error},
      {"Не удалось найти адрес серверу Amnezia через DNS", "Не удалось проверить маршрут Amnezia", Outcome::Error},
      {"Не удалось закрепить прямой маршрут: уже существует другой точечный маршрут через utun3",
       "Маршрут VPN-сервера занят", Outcome::Warning},
      {"Не удалось закрепить прямой маршрут к 203.0.113.7", "Не удалось настроить маршрут VPN", Outcome::Warning},
      {"Ожидание Amnezia отменено", "Ожидание отменено", Outcome::Cancelled},
      {"Проверьте профиль Brivel: vpn_hosts: пустой список", "Проверьте настройки Brivel", Outcome::Warning},
      {"vpn_service: Подключение AnyConnect не найдено", "Проверьте профиль AnyConnect", Outcome::Warning},
      {"Cisco ещё отключается; AnyConnect не отключился", "Cisco ещё отключается", Outcome::Warning},
      // Every row naming DNS comes before the broad DNS row.
      {"Нет шлюза Wi-Fi/Ethernet для DNS", "Проверьте Wi-Fi или Ethernet", Outcome::Warning},
      {"vpn.example.com не найден через прямой DNS Brivel", "Не удалось найти сервер Cisco", Outcome::Error},
      {"DNS-сервер 10.0.0.53 не ответил", "Не удалось проверить DNS", Outcome::Error},
      {"Истекло время ожидания /usr/bin/dig", "Не удалось проверить DNS", Outcome::Error},
      {"Сначала включите Amnezia: нет DNS", "Не удалось проверить DNS", Outcome::Error},
      {"Нет полный IPv4-маршрут через utun", "Проверьте подключение Amnezia", Outcome::Warning},
      {"операция отменена", "Не удалось переключить VPN", Outcome::Error},
      {"", "Не удалось переключить VPN", Outcome::Error},
  };
  for (const auto& c : cases) {
    const settings::OperationReport report = explain_operation_error(c.error);
    EXPECT_EQ(report.title, c.title) << c.error;
    EXPECT_EQ(report.outcome, c.outcome) << c.error;
    // Holds for the empty error as well: its details stay empty, with no filler from the
    // catch-all.
    EXPECT_EQ(report.details, c.error);
  }
}

TEST(ExplainOperationError, GivesTheRowsAdvice) {
  // The text lacks "User canceled", so the code in brackets must be enough to reach the cancelled
  // row.
  const settings::OperationReport report = explain_operation_error("Ошибка (-128)");
  EXPECT_EQ(report.body, "Запрос администратора отменён. Можно повторить переключение из меню Brivel.");
  EXPECT_EQ(explain_operation_error("что-то").body,
            "Откройте подробности нажатием на уведомление или через меню Brivel.");
}

}  // namespace
}  // namespace brivel::operation
