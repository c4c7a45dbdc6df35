/*
 * Turns the result of a network check into Russian text and a verdict. A check that could not run
 * becomes an error report directly; otherwise the diagnostics supply a one-line summary, a block
 * of details and an outcome, which are combined into one report. The summary and the outcome are
 * decided separately from the same fields, so a change to one set of conditions usually needs a
 * look at the other.
 */
#include "controller/check_report.h"

#include <string_view>

#include <fmt/core.h>
#include <fmt/format.h>

#include "operation/operation_reports.h"

namespace brivel::controller {
namespace {

using network::NetworkDiagnostics;
using settings::Outcome;

// Keeps apart "looked and found no full tunnel" and "could not look", which amnezia_observed
// decides.
std::string amnezia_line(const NetworkDiagnostics& report) {
  if (report.amnezia) return fmt::format("Подключена, интерфейс {}", *report.amnezia);
  if (report.amnezia_observed) return "Полный IPv4-туннель не обнаружен";
  return "Нет данных";
}

std::string_view anyconnect_line(std::string_view state) {
  if (state == "Connected") return "Подключён";
  if (state == "Connecting") return "Подключается";
  if (state == "Reasserting") return "Восстанавливается";
  if (state == "Disconnected") return "Отключён";
  if (state == "Disconnecting") return "Отключается";
  // An unknown state is shown as it came. The view then points into the caller's string, which
  // must outlive it.
  return state;
}

std::string tunnel_line(const NetworkDiagnostics& report) {
  // The line brings its own newline, so without a tunnel it vanishes from the details and leaves
  // no gap.
  if (!report.system_tunnel) return {};
  std::string_view name = "Корпоративный VPN";
  // An empty client name falls back to the general label as well.
  if (report.vpn_client && !report.vpn_client->name.empty()) name = report.vpn_client->name;
  return fmt::format("{}: подключён, интерфейс {}\n", name, *report.system_tunnel);
}

std::string details_of(const NetworkDiagnostics& report) {
  return fmt::format(
      "Amnezia: {}\nAnyConnect: {}\n{}Корпоративные DNS: {}\nПереопределение корпоративного DNS: {}\n"
      "Прямые маршруты к Cisco: {}\n\nЭто проверка состояния подключений и настроек DNS/маршрутов. "
      "Вход с MFA не проверяется. VPN-подключения не изменялись.",
      amnezia_line(report), anyconnect_line(report.anyconnect), tunnel_line(report),
      report.corporate_dns.empty() ? std::string("Не получены") : fmt::format("{}", fmt::join(report.corporate_dns, ", ")),
      report.dns_overridden ? "Обнаружено" : "Не обнаружено",
      report.direct_cisco_routes.empty() ? std::string("Не обнаружены или проверка неприменима")
                                         : fmt::format("{}", fmt::join(report.direct_cisco_routes, ", ")));
}

Outcome outcome_of(const NetworkDiagnostics& r) {
  if (r.error) return Outcome::Warning;
  const bool joint = r.amnezia && r.anyconnect == "Connected" && !r.corporate_dns.empty() && !r.dns_overridden;
  const bool amnezia_alone = r.amnezia && r.anyconnect == "Disconnected" && r.direct_cisco_routes.empty();
  const bool no_amnezia = !r.amnezia && r.direct_cisco_routes.empty();
  // One healthy pattern is enough, and a system tunnel counts alone. Example: Amnezia on utun4,
  // AnyConnect "Connected", no corporate DNS and no system tunnel matches none, giving Warning.
  return joint || amnezia_alone || no_amnezia || r.system_tunnel ? Outcome::Success : Outcome::Warning;
}

}  // namespace

// The first match wins, so the order is the priority: an error hides the rest, and a system tunnel
// outranks direct Cisco routes.
std::string tray_status_line(const NetworkDiagnostics& r) {
  if (r.error) return *r.error;
  if (r.amnezia && r.anyconnect == "Connected" && !r.dns_overridden && !r.corporate_dns.empty()) {
    return "Оба VPN подключены · корпоративный DNS выбран";
  }
  if (r.system_tunnel) return "Корпоративный VPN подключён · DNS и маршрут подтверждены";
  if (!r.direct_cisco_routes.empty()) return "Маршруты к серверам входа Cisco ведут через физическую сеть";
  if (!r.amnezia) {
    if (r.anyconnect == "Disconnected") return "VPN не подключены";
    if (r.anyconnect == "Connected") return "AnyConnect подключён";
    return "AnyConnect меняет состояние";
  }
  // From here Amnezia is up and no direct Cisco routes were found.
  if (r.anyconnect == "Disconnected") return "Amnezia подключена";
  if (r.dns_overridden) return "Корпоративный DNS переопределён. Откройте диагностику DNS";
  // Reached only with an empty DNS list, since an overridden DNS and the complete joint state have
  // already returned.
  if (r.anyconnect == "Connected") return "AnyConnect подключён · ожидаю корпоративный DNS";
  return "AnyConnect подключается или требует входа";
}

// The same conditions as the joint line above, but the error has to be excluded here explicitly.
bool joint_mode_ready(const NetworkDiagnostics& r) {
  return r.amnezia && r.anyconnect == "Connected" && !r.dns_overridden && !r.corporate_dns.empty() && !r.error;
}

settings::OperationReport connection_check_report(const CheckReport& result) {
  if (const std::string* error = std::get_if<std::string>(&result)) {
    return operation::new_operation_report("Не удалось проверить подключения",
                                           "Проверьте настройки профиля Brivel. Причина указана в подробностях.",
                                           *error, Outcome::Error);
  }
  // Cannot throw: the string alternative has returned above.
  const NetworkDiagnostics& report = std::get<NetworkDiagnostics>(result);
  return operation::new_operation_report("Результат проверки подключений", tray_status_line(report),
                                         details_of(report), outcome_of(report));
}

}  // namespace brivel::controller
