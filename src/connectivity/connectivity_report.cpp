/*
 * Writes a probe result and the optional advice into an operation report, changing the report in
 * place. One entry point adds to the report of another operation, the other rewrites the report of
 * a connection check; in both, advice replaces the general verdict and returns early.
 */
#include "connectivity/connectivity_report.h"

#include <fmt/core.h>

namespace brivel::connectivity {
namespace {

using settings::Outcome;

// Lifts Success and Cancelled to Warning and leaves Error alone, so a connectivity finding cannot
// soften a failure.
void at_least_warning(settings::OperationReport& report) {
  if (report.outcome != Outcome::Warning && report.outcome != Outcome::Error) report.outcome = Outcome::Warning;
}

}  // namespace

void append_connectivity_to_report(const ConnectivityResult& result, settings::OperationReport& report,
                                   const std::optional<Advice>& advice) {
  using enum ProbeStatus;
  report.details += "\n\nHTTPS по IPv4 без прокси после операции: " + format_probe_summary(result);
  if (advice) {
    report.body += "\n\n" + advice->text;
    // Only Success is raised here; unlike at_least_warning, this keeps a Cancelled operation
    // marked as cancelled.
    if (report.outcome == Outcome::Success) report.outcome = Outcome::Warning;
    return;
  }
  const bool ip = result.ip_status == Answered;
  const bool name = result.name_status == Answered;
  if (ip && name) {
    report.body += " HTTPS-ответы по IP и имени получены.";
  } else if (ip) {
    report.body += " Контрольный IP отвечает; проверка имени не завершилась.";
  } else if (name) {
    report.body += " Сайт по имени отвечает; контрольный IP не подтвердился.";
  } else {
    report.body += " Проверка внешнего доступа не завершена; результат появится автоматически.";
  }
}

void write_connectivity_report(const ConnectivityResult& result, settings::OperationReport& report,
                               const std::optional<Advice>& advice) {
  using enum ProbeStatus;
  // Built before any field is overwritten, because it embeds the previous details.
  const std::string details =
      fmt::format("HTTPS по IPv4 без прокси\n{} — {}\n{} — {}\nDNS-правила с адресом Brivel: {}\n\n{}", kProbeAddress,
                  probe_status_text(result.ip_status), kProbeHost, probe_status_text(result.name_status),
                  result.local_dns_rules ? "обнаружены" : "не обнаружены", report.details);
  if (advice) {
    // The old body has to move into the details before the advice text replaces it two lines
    // below.
    report.details = report.body + "\n\n" + details;
    report.title = advice->title;
    report.body = advice->text;
    at_least_warning(report);
    return;
  }
  report.details = details;
  // The answer by name decides: it needs both DNS and HTTPS, so a failed address alone changes the
  // wording but not the outcome.
  if (result.name_status == Answered) {
    report.body += "\n\n";
    report.body += result.ip_status == Answered
                       ? "Оба контрольных адреса доступны. Если не открывается отдельный сайт, проверьте его домен в "
                         "правилах и DNS используемого приложения."
                       : "Сайт по имени доступен. Проверка отдельного IP не подтвердилась.";
    return;
  }
  report.body += "\n\nДанных для вывода о доступе в интернет недостаточно. Повторите проверку.";
  at_least_warning(report);
}

}  // namespace brivel::connectivity
