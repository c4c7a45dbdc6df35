/*
 * Runs two curl HEAD requests side by side, turns their exit codes into statuses, and uses
 * repeated probes to judge whether a network change broke name resolution. A probe trusts its
 * statuses only if the network state read afterwards equals the one given at the start. The
 * refresh after a change builds on this: it probes, pauses, probes again, and flushes the DNS
 * cache only when the name fails while the address answers. The registered check for local DNS
 * rules is shared between threads behind a mutex.
 */
#include "connectivity/connectivity_probes.h"

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <mutex>
#include <thread>

#include <fmt/core.h>

#include "control/operation_context.h"
#include "control/tool_runner.h"
#include "network/dns_lookup.h"
#include "platform/tools.h"

namespace brivel::connectivity {
namespace {

// Code 6 is in this list too, so probe_status_of has to test for it before asking about the list.
constexpr std::array kDnsOrConnectionCodes = {6, 7, 28, 35, 51, 52, 55, 56, 60};
constexpr std::chrono::seconds kRefreshPause{2};

std::mutex g_check_mutex;
LocalDnsRulesCheck g_local_dns_rules;

bool local_dns_rules_present() {
  LocalDnsRulesCheck check;
  {
    std::lock_guard lock(g_check_mutex);
    // Copied under the lock and called after its release, so a slow check does not block
    // registration and one that registers another check cannot deadlock.
    check = g_local_dns_rules;
  }
  if (!check) return false;
  Result<bool> present = check();
  return present && *present;
}

std::string probe_url(std::string_view target) { return fmt::format("https://{}{}", target, kProbePath); }

ConnectivityResult probe_again() { return run_connectivity_probes(network::read_network_state()); }

}  // namespace

std::string_view probe_status_text(ProbeStatus status) {
  switch (status) {
    case ProbeStatus::Answered: return "Ответ получен";
    case ProbeStatus::NameNotResolved: return "Не удалось разрешить имя";
    case ProbeStatus::HttpsFailed: return "HTTPS-запрос не завершился";
    case ProbeStatus::NoResult: break;
  }
  return "Нет результата";
}

bool is_dns_or_connection_failure(int curl_exit_code) {
  return std::find(kDnsOrConnectionCodes.begin(), kDnsOrConnectionCodes.end(), curl_exit_code) != kDnsOrConnectionCodes.end();
}

std::optional<int> run_curl_head(std::string_view url, std::string_view max_time, std::optional<std::string_view> interface,
                                 std::optional<std::string_view> resolve) {
  // curl honours -q only as the first argument; there it skips the user's curlrc. With no --fail,
  // an HTTP error such as 404 still exits with 0 and counts as an answer.
  std::vector<std::string> args{"-q", "-4", "--noproxy", "*", "--head", "--silent", "--output", "/dev/null",
                                "--connect-timeout", "3", "--max-time", std::string(max_time)};
  if (interface) {
    args.emplace_back("--interface");
    args.emplace_back(*interface);
  }
  if (resolve) {
    args.emplace_back("--resolve");
    args.emplace_back(*resolve);
  }
  args.emplace_back(url);
  Result<control::ToolOutput> ran = control::run_tool(tools::kCurl, args, kCurlLimit);
  // WEXITSTATUS has meaning only for a normal exit, so an end by signal is sorted out first.
  if (!ran || !WIFEXITED(ran->status)) return std::nullopt;
  return WEXITSTATUS(ran->status);
}

ProbeStatus probe_status_of(std::optional<int> exit_code) {
  if (!exit_code) return ProbeStatus::NoResult;
  if (*exit_code == 0) return ProbeStatus::Answered;
  if (*exit_code == 6) return ProbeStatus::NameNotResolved;
  if (is_dns_or_connection_failure(*exit_code)) return ProbeStatus::HttpsFailed;
  return ProbeStatus::NoResult;
}

ConnectivityResult run_connectivity_probes(const network::NetworkState& before) {
  std::optional<ProbeStatus> ip_status;
  {
    // The context is captured while the lambda is built, on the calling thread; the new thread
    // then installs that copy, so cancelling the caller's operation reaches this request as well.
    std::jthread by_address([context = control::current_operation_context(), &ip_status] {
      control::OperationContextGuard installed = control::enter_operation_context(context);
      // The 4 s given to curl is below the runner's 5 s limit, so a slow site normally ends as
      // curl's timeout code 28 (HttpsFailed) and not as a runner failure (NoResult).
      ip_status = probe_status_of(run_curl_head(probe_url(kProbeAddress), "4", std::nullopt, std::nullopt));
    });
    const ProbeStatus name_status = probe_status_of(run_curl_head(probe_url(kProbeHost), "4", std::nullopt, std::nullopt));
    // The join must come before ip_status is read, and before the network state is read again, so
    // that the comparison covers both requests.
    by_address.join();
    const bool stable = network::network_state_equal(before, network::read_network_state());
    ConnectivityResult result{local_dns_rules_present(), ProbeStatus::NoResult, ProbeStatus::NoResult, stable};
    // If the network changed meanwhile, the two answers may belong to different networks, so both
    // stay NoResult; the DNS rules flag is still reported.
    if (stable) {
      result.ip_status = ip_status.value_or(ProbeStatus::NoResult);
      result.name_status = name_status;
    }
    return result;
  }
}

ConnectivityResult probe_connectivity_now() { return run_connectivity_probes(network::read_network_state()); }

ConnectivityResult recheck_connectivity() { return probe_connectivity_now(); }

std::string format_probe_summary(const ConnectivityResult& result) {
  return fmt::format("{} — {}; {} — {}", kProbeAddress, probe_status_text(result.ip_status), kProbeHost,
                     probe_status_text(result.name_status));
}

Error dns_cache_refresh_error(const Error& flush_error) {
  return Error::message("После изменения сети имя перестало разрешаться. Не удалось обновить кеш DNS: " +
                        flush_error.chain());
}

Result<void> refresh_dns_after_change(const ConnectivityResult& baseline) {
  using enum ProbeStatus;
  if (Result<void> checked = control::check_operation(); !checked) return checked;
  // A name that did not answer before the change cannot show that the change broke it, so no probe
  // is run.
  if (baseline.name_status != Answered) return control::check_operation();
  const bool baseline_clean = baseline.ip_status == Answered && baseline.name_status == Answered;

  const ConnectivityResult after = probe_again();
  // An unresolved name is enough for suspicion. A failed HTTPS request by name counts only if both
  // targets answered before and both fail now, which leaves out trouble with one site.
  const bool suspicious = after.name_status == NameNotResolved ||
                          (after.name_status == HttpsFailed && baseline_clean && after.ip_status == HttpsFailed);
  if (!suspicious) return control::check_operation();

  if (Result<void> paused = control::sleep_cancellable(kRefreshPause); !paused) return paused;
  const ConnectivityResult again = probe_again();
  // Cancelled requests come back as NoResult, which would pass for "nothing wrong" below; asking
  // here returns the cancellation instead.
  if (Result<void> checked = control::check_operation(); !checked) return checked;
  if ((again.name_status == NameNotResolved && again.ip_status != Answered) ||
      (again.name_status == HttpsFailed && baseline_clean && again.ip_status == HttpsFailed)) {
    return fail(fmt::format("После изменения сети две проверки подряд показали потерю доступа. До изменения: {}. "
                            "После: {}. Проверьте обычную сеть и DNS перед повтором.",
                            format_probe_summary(baseline), format_probe_summary(again)));
  }
  // Past this line the name is unresolved while the address answers. Other outcomes, NoResult
  // included, end as success.
  if (again.name_status != NameNotResolved) return {};

  // The name fails while the address works: the system's DNS cache is the likely culprit.
  if (Result<void> flushed = network::flush_dns_cache(); !flushed) return fail(dns_cache_refresh_error(flushed.error()));
  if (Result<void> paused = control::sleep_cancellable(kRefreshPause); !paused) return paused;
  const ConnectivityResult rechecked = recheck_connectivity();
  if (Result<void> checked = control::check_operation(); !checked) return checked;
  // Stricter than the earlier probes: after a flush only an answer by name is success, so NoResult
  // fails too.
  if (rechecked.name_status == Answered) {
    std::fputs("После автоматического обновления кеша DNS сайт по имени снова отвечает.\n", stdout);
    std::fflush(stdout);
    return {};
  }
  return fail(fmt::format("После изменения сети сайт по имени перестал отвечать. Автоматическое обновление кеша DNS "
                          "не подтвердило восстановление. До изменения: {}. После: {}.",
                          format_probe_summary(baseline), format_probe_summary(rechecked)));
}

void set_local_dns_rules_check(LocalDnsRulesCheck check) {
  std::lock_guard lock(g_check_mutex);
  g_local_dns_rules = std::move(check);
}

}  // namespace brivel::connectivity
