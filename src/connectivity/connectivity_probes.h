#pragma once
// Whether the Mac reaches the internet, asked with two HTTPS requests at once: the public resolver's
// trace endpoint by its IP literal (no name lookup) and by its host name (needs DNS). Comparing the two
// tells a missing network from missing DNS and from one failing site. The HTTPS request runner here is
// shared with the corporate resource checks and the routing service's public-site checks.
// No state between calls; any thread, bounded by the calling thread's operation context. The probe
// runs its second request on a scoped thread holding a copy of the caller's context.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "network/network_state.h"

namespace brivel::connectivity {

// The probe targets: the public resolver by address and by name.
inline constexpr std::string_view kProbeAddress = network::kPublicResolverAddress;
inline constexpr std::string_view kProbeHost = "one.one.one.one";
inline constexpr std::string_view kProbePath = "/cdn-cgi/trace";
inline constexpr std::chrono::seconds kCurlLimit{5};

enum class ProbeStatus : std::uint8_t { Answered = 0, NameNotResolved = 1, HttpsFailed = 2, NoResult = 3 };

struct ConnectivityResult {
  bool local_dns_rules = false;
  ProbeStatus ip_status = ProbeStatus::NoResult;
  ProbeStatus name_status = ProbeStatus::NoResult;
  bool network_stable = false;

  bool operator==(const ConnectivityResult&) const = default;
};

// "Ответ получен", "Не удалось разрешить имя", "HTTPS-запрос не завершился", "Нет результата".
std::string_view probe_status_text(ProbeStatus status);

// curl exit codes that point at a name, a connection or TLS rather than at the site: 6, 7, 28, 35, 51,
// 52, 55, 56, 60.
bool is_dns_or_connection_failure(int curl_exit_code);

// A HEAD request by curl, its output discarded. `max_time`: whole seconds as decimal text; `resolve`:
// "host:port:address". The exit code, or none when curl did not run, the runner failed (limit,
// cancellation) or curl ended by a signal.
std::optional<int> run_curl_head(std::string_view url, std::string_view max_time, std::optional<std::string_view> interface,
                                 std::optional<std::string_view> resolve);

ProbeStatus probe_status_of(std::optional<int> exit_code);

ConnectivityResult run_connectivity_probes(const network::NetworkState& before);
ConnectivityResult probe_connectivity_now();
// The same probe under the name the DNS cache refresh uses.
ConnectivityResult recheck_connectivity();

// "{address} — {text}; {host} — {text}"
std::string format_probe_summary(const ConnectivityResult& result);

// After a change of the network settings, compared with the baseline taken before it: two probes in a
// row that lost access fail; a name that stopped resolving while the address works gets one DNS cache
// flush and a third probe. May print one line on standard output.
Result<void> refresh_dns_after_change(const ConnectivityResult& baseline);

// "После изменения сети имя перестало разрешаться. Не удалось обновить кеш DNS: {chain}"
Error dns_cache_refresh_error(const Error& flush_error);

// The routing service (a higher layer) tells whether the system's own resolver files are present; until
// it is registered, or when it fails, the answer is false.
using LocalDnsRulesCheck = std::function<Result<bool>()>;
void set_local_dns_rules_check(LocalDnsRulesCheck check);

}  // namespace brivel::connectivity
