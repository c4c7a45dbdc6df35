/*
 * Watches one public HTTPS site to tell a broken local DNS path from an ordinary outage, and moves
 * a checker through its states on that evidence. check_public_zone_dns picks the routed zones that
 * cover the site and probes the way out of Failing; check_public_site_health then tests the site
 * by name and does nothing without those zones. Both share the checker's next_check, so neither
 * works before it is due. A failure counts only if the site answers at its real address: the first
 * brings a recheck, the second a cache flush, the third Failing.
 */
#include "domain_routing/engine/public_site_checker.h"

#include <algorithm>

#include <fmt/core.h>

#include "connectivity/connectivity_probes.h"
#include "core/json_record.h"
#include "domain_routing/dns_guard/dns_guard.h"
#include "domain_routing/engine/engine_config.h"
#include "domain_routing/engine/engine_probes.h"
#include "domain_routing/routing_settings.h"
#include "network/dns_lookup.h"
#include "network/ipv4.h"
#include "network/route.h"
#include "platform/files.h"
#include "platform/sysroot_files.h"

namespace brivel::domain_routing::engine {
namespace {

using enum PublicSiteState;

// DnsFailure needs proof that the site itself is reachable. Whatever cannot be proved, such as a
// missing gateway, is Inconclusive and never counts as a failure.
enum class SiteResult { Healthy, DnsFailure, Inconclusive };

constexpr std::size_t kLongestAddress = 15;
constexpr std::string_view kSiteMaxTime = "2";

std::string probe_url() { return fmt::format("https://{}/", kPublicProbeSite); }
// curl's host:port:address form: the connection goes to the given address while the URL, and so
// the certificate check, keeps the site's name.
std::string resolve_entry(std::string_view address) { return fmt::format("{}:443:{}", kPublicProbeSite, address); }

// The name itself or a name beneath it.
bool covers(std::string_view zone, std::string_view host) {
  return host == zone || (host.size() > zone.size() && host.ends_with(zone) && host[host.size() - zone.size() - 1] == '.');
}

void notice(const PublicSiteCheckPorts& ports, std::string title, std::string body, std::string details,
            settings::Outcome outcome) {
  if (ports.append_repair) ports.append_repair(std::move(title), std::move(body), std::move(details), outcome);
}

// An unset port counts as no, so neither a DNS failure nor a recovery can then be confirmed.
bool uses_local_dns(const PublicSiteCheckPorts& ports, const std::set<std::string>& zones) {
  return ports.probe_site_uses_local_dns && ports.probe_site_uses_local_dns(zones);
}

// The site answers through the guard's fake address and the engine's TUN.
bool virtual_path_works() {
  Result<std::vector<std::string>> answers =
      network::resolve_with_dig(kPublicProbeSite, kListenAddress, dns_guard::kGuardPort);
  if (!answers) return false;
  for (const std::string& answer : *answers) {
    if (answer.size() > kLongestAddress) continue;
    std::optional<network::Ipv4Address> address = network::parse_ipv4(answer);
    // Only 198.19.x.x answers are virtual; a real address here would prove nothing about the
    // engine's path.
    if (!address || address->octet(0) != 198 || address->octet(1) != 19) continue;
    if (!route_via_engine_tun(network::route_get(answer))) continue;
    if (connectivity::run_curl_head(probe_url(), kSiteMaxTime, std::nullopt, resolve_entry(answer)) == 0) return true;
  }
  return false;
}

// The name fails while the site answers at its real address, asked past the tunnel and the fake range.
SiteResult direct_test(const PublicSiteChecker& checker, const PublicSiteCheckPorts& ports) {
  // If the system does not send these zones to the local DNS, a failure by name cannot be blamed
  // on it.
  if (!uses_local_dns(ports, checker.zones)) return SiteResult::Inconclusive;
  Result<std::vector<std::string>> answers =
      network::resolve_with_dig(kPublicProbeSite, kListenAddress, static_cast<std::uint16_t>(kHealthDnsPort));
  if (!answers || answers->empty()) return SiteResult::Inconclusive;
  Result<network::DefaultGateway> gateway = network::default_gateway();
  if (!gateway) return SiteResult::Inconclusive;
  const std::string& first = answers->front();
  if (!has_public_ipv4_line(first)) return SiteResult::Inconclusive;
  Result<network::RouteInfo> route = network::route_get(first);
  // A route through the TUN would test the engine again instead of the site's direct path.
  if (!route || route->interface == kTunInterface) return SiteResult::Inconclusive;
  if (connectivity::run_curl_head(probe_url(), kSiteMaxTime, gateway->interface, resolve_entry(first)) != 0) {
    return SiteResult::Inconclusive;
  }
  return SiteResult::DnsFailure;
}

void enter_failing(PublicSiteChecker& checker, PassClock now) {
  // The wait is the interval times 1, 2, 4, 8 and then 16, as the shift stops at 4, and never
  // exceeds kSiteBackoffLimit. Only a healthy result or a reset clears backoff.
  const std::uint32_t doublings = std::min<std::uint32_t>(checker.backoff, 4);
  const std::chrono::seconds wait = std::min<std::chrono::seconds>(kSiteCheckInterval * (1 << doublings), kSiteBackoffLimit);
  checker.next_check = now + wait;
  // Stops at the maximum; wrapping to 0 would bring back the shortest wait.
  if (checker.backoff != UINT32_MAX) ++checker.backoff;
  checker.state = Failing;
}

}  // namespace

void reset_public_site_check(PublicSiteChecker& checker) {
  checker.next_check = PassClock{0};
  checker.zones.clear();
  checker.backoff = 0;
  checker.state = Healthy;
}

Result<void> check_public_zone_dns(PublicSiteChecker& checker, const RoutingRules& rules,
                                   const std::filesystem::path& resolver_journal, PassClock now,
                                   const PublicSiteCheckPorts&) {
  const std::string_view host = kPublicProbeSite;
  auto covers_host = [&](const std::string& zone) { return covers(zone, host); };
  // A site that is routed as corporate or through the VPN says nothing about public DNS, so all
  // earlier evidence is dropped.
  if (std::any_of(rules.corporate_zones.begin(), rules.corporate_zones.end(), covers_host) ||
      std::any_of(rules.vpn_hosts.begin(), rules.vpn_hosts.end(), covers_host) ||
      classify_route_target(rules, host) != RouteTarget::Direct) {
    reset_public_site_check(checker);
    return {};
  }
  // Recovering is settled by check_public_site_health, which needs the zones as they are;
  // returning here keeps them.
  if (checker.state == Recovering) return {};
  if (now < checker.next_check) return {};
  if (checker.state == Failing) {
    // Failing is left only here or by a reset. Success is not yet health: the site must still pass
    // the check by name.
    if (virtual_path_works()) {
      checker.state = Recovering;
      checker.next_check = now + kSiteRecheck;
    } else {
      checker.next_check = now + kSiteCheckInterval;
    }
    return {};
  }

  // Without a journal the set stays empty, so no zone is chosen and the site check is skipped. A
  // journal that exists but cannot be read returns an error and leaves the earlier zones in place.
  std::set<std::string> journal;
  if (Result<bool> present = platform::path_exists(resolver_journal); present && *present) {
    Result<std::string> bytes = platform::read_regular_file(resolver_journal);
    if (!bytes) return fail(bytes.error());
    Result<std::vector<std::string>> zones = json::read_record<std::vector<std::string>>(*bytes);
    if (!zones) return fail(zones.error());
    journal.insert(zones->begin(), zones->end());
  }
  checker.zones.clear();
  for (const std::string& zone : collect_routed_zones(rules)) {
    if (journal.contains(zone) && covers(zone, host)) checker.zones.insert(zone);
  }
  return {};
}

void check_public_site_health(PublicSiteChecker& checker, PassClock now, const PublicSiteCheckPorts& ports) {
  if (checker.state == Failing || checker.zones.empty() || now < checker.next_check) return;

  SiteResult result = SiteResult::Inconclusive;
  const std::optional<int> code = connectivity::run_curl_head(probe_url(), kSiteMaxTime, std::nullopt, std::nullopt);
  if (code == 0) {
    // After a failure, a good answer counts only if the zones really use the local DNS; otherwise
    // the result stays Inconclusive and Recovering falls back to Failing.
    if (checker.state != Recovering || uses_local_dns(ports, checker.zones)) result = SiteResult::Healthy;
  } else if (code && connectivity::is_dns_or_connection_failure(*code)) {
    result = direct_test(checker, ports);
  }
  // The default wait, set before the switch because the cases below replace it with a shorter
  // recheck or the backoff.
  checker.next_check = now + kSiteCheckInterval;

  const PublicSiteState before = checker.state;
  switch (result) {
    case SiteResult::Healthy:
      checker.state = Healthy;
      checker.backoff = 0;
      // A single failure was never announced, so its recovery is silent too.
      if (before == TwoFailuresFlushed || before == Recovering) {
        notice(ports, "Контрольный сайт снова отвечает",
               fmt::format("Публичные DNS-правила действуют. Проверка HTTPS к {} через системный DNS прошла.",
                           kPublicProbeSite),
               "", settings::Outcome::Success);
      }
      return;
    case SiteResult::DnsFailure:
      if (before == Healthy) {
        checker.state = OneFailure;
        checker.next_check = now + kSiteRecheck;
      } else if (before == OneFailure) {
        // Set before the flush and kept even if that fails, so the next confirmed failure goes on
        // to Failing either way.
        checker.state = TwoFailuresFlushed;
        checker.next_check = now + kSiteRecheck;
        if (Result<void> flushed = network::flush_dns_cache(); flushed) {
          notice(ports, "Brivel обновила кеш DNS",
                 fmt::format("Две проверки HTTPS к {} завершились с ошибкой, а тот же сайт по подтверждённому IPv4 "
                             "ответил. Кеш macOS обновлён. Служба проверит результат повторно.",
                             kPublicProbeSite),
                 "", settings::Outcome::Warning);
        } else {
          notice(ports, "Не удалось обновить кеш DNS",
                 "Служба повторно проверит доступ и при подтверждённом сбое проверит локальный обработчик, сохранив "
                 "правило.",
                 flushed.error().chain(), settings::Outcome::Warning);
        }
      } else {
        // Reached from TwoFailuresFlushed or Recovering, as Failing returned at the top.
        enter_failing(checker, now);
      }
      return;
    case SiteResult::Inconclusive:
      // An unclear result breaks the row, so the two failures before a flush must follow each
      // other directly.
      if (before == OneFailure || before == TwoFailuresFlushed) checker.state = Healthy;
      if (before == Recovering) enter_failing(checker, now);
      return;
  }
}

}  // namespace brivel::domain_routing::engine
