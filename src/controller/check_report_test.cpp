/*
 * Pins the wording and outcome of the connection check against hand-built NetworkDiagnostics
 * values. joint() gives a report with both VPNs up, with() applies an edit to a fresh one, and a
 * table checks that the tray line, the joint-mode flag and the operation report made from the same
 * input agree. The other tests fix the details text and the report made from an error string.
 * Expected texts are spelled out here, so a change of wording has to be made in both places.
 */
#include "controller/check_report.h"

#include <string>

#include <gtest/gtest.h>

namespace brivel::controller {
namespace {

using network::NetworkDiagnostics;
using settings::Outcome;

// The starting point of every row in the table. amnezia_observed stays true when an edit resets
// amnezia, so those rows mean "looked and found no tunnel" and not "no data".
NetworkDiagnostics joint() {
  NetworkDiagnostics r;
  r.anyconnect = "Connected";
  r.amnezia = "utun4";
  r.amnezia_observed = true;
  r.corporate_dns = {"10.0.0.53", "10.0.1.53"};
  return r;
}

// Takes any callable on NetworkDiagnostics&, so a row can state several changes inline. Each call
// starts from a new joint(), so no row sees another row's edits.
template <class Edit>
NetworkDiagnostics with(Edit edit) {
  NetworkDiagnostics r = joint();
  edit(r);
  return r;
}

// Some rows meet more than one rule and so pin the order. The Cisco routes row also clears
// corporate_dns, yet expects the route warning and not the wait for DNS; the row with another VPN
// has a direct Cisco route too, yet expects Success.
TEST(CheckReport, StatusLineAndOutcomeByTheFirstRuleThatApplies) {
  const struct {
    const char* name;
    NetworkDiagnostics report;
    std::string line;
    Outcome outcome;
    bool joint_ready;
  } cases[] = {
      {"both up with corporate DNS", joint(), "Оба VPN подключены · корпоративный DNS выбран", Outcome::Success, true},
      {"an error wins", with([](auto& r) { r.error = "Не удалось прочитать маршруты"; }),
       "Не удалось прочитать маршруты", Outcome::Warning, false},
      {"another VPN", with([](auto& r) { r.amnezia.reset(); r.anyconnect = "Disconnected"; r.system_tunnel = "utun7";
                                         r.direct_cisco_routes = {"198.51.100.1"}; }),
       "Корпоративный VPN подключён · DNS и маршрут подтверждены", Outcome::Success, false},
      {"Cisco servers through the physical network",
       with([](auto& r) { r.corporate_dns.clear(); r.direct_cisco_routes = {"198.51.100.1"}; }),
       "Маршруты к серверам входа Cisco ведут через физическую сеть", Outcome::Warning, false},
      {"nothing connected", with([](auto& r) { r.amnezia.reset(); r.anyconnect = "Disconnected"; }),
       "VPN не подключены", Outcome::Success, false},
      {"Cisco alone", with([](auto& r) { r.amnezia.reset(); }), "AnyConnect подключён", Outcome::Success, false},
      {"Cisco moving without Amnezia", with([](auto& r) { r.amnezia.reset(); r.anyconnect = "Reasserting"; }),
       "AnyConnect меняет состояние", Outcome::Success, false},
      {"Amnezia alone", with([](auto& r) { r.anyconnect = "Disconnected"; }), "Amnezia подключена", Outcome::Success,
       false},
      {"DNS overridden", with([](auto& r) { r.dns_overridden = true; }),
       "Корпоративный DNS переопределён. Откройте диагностику DNS", Outcome::Warning, false},
      {"waiting for corporate DNS", with([](auto& r) { r.corporate_dns.clear(); }),
       "AnyConnect подключён · ожидаю корпоративный DNS", Outcome::Warning, false},
      {"Cisco connecting with Amnezia", with([](auto& r) { r.anyconnect = "Connecting"; }),
       "AnyConnect подключается или требует входа", Outcome::Warning, false},
  };
  // EXPECT_* goes on after a mismatch, so c.name in the message is what tells the failing row.
  for (const auto& c : cases) {
    EXPECT_EQ(tray_status_line(c.report), c.line) << c.name;
    EXPECT_EQ(joint_mode_ready(c.report), c.joint_ready) << c.name;
    const settings::OperationReport report = connection_check_report(c.report);
    EXPECT_EQ(report.title, "Результат проверки подключений") << c.name;
    EXPECT_EQ(report.body, c.line) << c.name;
    EXPECT_EQ(report.outcome, c.outcome) << c.name;
    // Checks presence alone, as the time differs from run to run.
    EXPECT_TRUE(report.timestamp) << c.name;
  }
}

// Whole strings are compared, so the order of lines, the blank line before the closing note and
// the missing newline at the end all count. joint() has no system_tunnel, and its details have no
// line for another VPN.
TEST(CheckReport, DetailsByteForByte) {
  EXPECT_EQ(connection_check_report(joint()).details,
            "Amnezia: Подключена, интерфейс utun4\n"
            "AnyConnect: Подключён\n"
            "Корпоративные DNS: 10.0.0.53, 10.0.1.53\n"
            "Переопределение корпоративного DNS: Не обнаружено\n"
            "Прямые маршруты к Cisco: Не обнаружены или проверка неприменима\n"
            "\n"
            "Это проверка состояния подключений и настроек DNS/маршрутов. Вход с MFA не проверяется. "
            "VPN-подключения не изменялись.");

  // Built from an empty report instead of joint(), to reach the other wording of each line. The
  // client's name is empty, so its line falls back to "Корпоративный VPN".
  NetworkDiagnostics other;
  other.anyconnect = "Не найден";
  other.amnezia_observed = true;
  other.system_tunnel = "utun7";
  other.vpn_client = network::VpnClient{"", {"com.example.vpn"}};
  other.dns_overridden = true;
  other.direct_cisco_routes = {"198.51.100.1", "198.51.100.2"};
  EXPECT_EQ(connection_check_report(other).details,
            "Amnezia: Полный IPv4-туннель не обнаружен\n"
            "AnyConnect: Не найден\n"
            "Корпоративный VPN: подключён, интерфейс utun7\n"
            "Корпоративные DNS: Не получены\n"
            "Переопределение корпоративного DNS: Обнаружено\n"
            "Прямые маршруты к Cisco: 198.51.100.1, 198.51.100.2\n"
            "\n"
            "Это проверка состояния подключений и настроек DNS/маршрутов. Вход с MFA не проверяется. "
            "VPN-подключения не изменялись.");

  // A named client replaces the generic label.
  other.vpn_client->name = "FortiClient";
  // With no observation the Amnezia line says there is no data, instead of saying that no tunnel
  // was found.
  other.amnezia_observed = false;
  const std::string details = connection_check_report(other).details;
  EXPECT_TRUE(details.starts_with("Amnezia: Нет данных\nAnyConnect: Не найден\nFortiClient: подключён, интерфейс utun7\n"))
      << details;
  // The first entry spells out std::pair, which fixes the element type for the braced entries
  // after it.
  for (const auto& [state, shown] : {std::pair{"Connecting", "Подключается"}, {"Reasserting", "Восстанавливается"},
                                     {"Disconnected", "Отключён"}, {"Disconnecting", "Отключается"}}) {
    other.anyconnect = state;
    // The newlines on both sides make the match cover the whole line, not just a part of it.
    EXPECT_NE(connection_check_report(other).details.find(std::string("\nAnyConnect: ") + shown + "\n"),
              std::string::npos) << state;
  }
}

// A string argument means the check itself failed. Its text goes unchanged into details, while
// title and body are fixed sentences that point the user there.
TEST(CheckReport, AFailedCheckIsAnErrorReportWithItsText) {
  const settings::OperationReport report = connection_check_report(std::string("Нет профиля: файл повреждён"));
  EXPECT_EQ(report.title, "Не удалось проверить подключения");
  EXPECT_EQ(report.body, "Проверьте настройки профиля Brivel. Причина указана в подробностях.");
  EXPECT_EQ(report.details, "Нет профиля: файл повреждён");
  EXPECT_EQ(report.outcome, Outcome::Error);
}

}  // namespace
}  // namespace brivel::controller
