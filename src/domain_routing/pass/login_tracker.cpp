/*
 * Turns the profile's gateway names into a set of IPv4 addresses and keeps the results and
 * failures in a LoginTracker between calls. Saved addresses may fill the tracker once, before
 * lookups replace them. Each refresh then reads the service's state, drops names that left the
 * profile, resolves one due name and builds the set from all remembered addresses plus the
 * connected server's. The status line is derived from the same tracker, so it shows the outcome of
 * the latest refresh.
 */
#include "domain_routing/pass/login_tracker.h"

#include <algorithm>

#include <fmt/format.h>

#include "control/operation_context.h"
#include "domain_routing/engine/engine_probes.h"
#include "network/cisco_service.h"
#include "network/text_lines.h"
#include "settings/model/direct_rules.h"

namespace brivel::domain_routing::pass {
namespace {

bool dotted_ipv4(std::string_view text) { return text.size() <= 15 && settings::Ipv4Address::parse(text).has_value(); }

// The empty check is needed because all_of is true for an empty list. One address of another kind
// rejects the whole list.
bool all_ipv4(const std::vector<std::string>& list) {
  return !list.empty() && std::all_of(list.begin(), list.end(), [](const std::string& a) { return dotted_ipv4(a); });
}

bool listed(const std::vector<std::string>& hosts, const std::string& host) {
  return std::find(hosts.begin(), hosts.end(), host) != hosts.end();
}

template <class Map>
void keep_listed(Map& map, const std::vector<std::string>& hosts) {
  std::erase_if(map, [&](const auto& entry) { return !listed(hosts, entry.first); });
}

// A due host that has no retry time wins at once, in profile order. Otherwise the earliest retry
// time wins, and a tie keeps the host listed first because the comparison is strict. Since
// earliest only ever holds a host with a retry entry, at() finds it.
std::optional<std::string> choose_host(const LoginTracker& tracker, Instant now, bool only_missing) {
  std::optional<std::string> earliest;
  for (const std::string& host : tracker.hosts) {
    if (!login_host_due(tracker, host, now, only_missing)) continue;
    auto retry = tracker.retry_at.find(host);
    if (retry == tracker.retry_at.end()) return host;
    if (!earliest || retry->second < tracker.retry_at.at(*earliest)) earliest = host;
  }
  return earliest;
}

}  // namespace

void reset_login_preparation(LoginTracker& tracker) {
  tracker.hosts.clear();
  tracker.mappings.clear();
  tracker.retry_at.clear();
  tracker.pending.clear();
  // Marked as seeded although it is empty, so that saved addresses cannot return after a reset.
  tracker.seeded = true;
}

bool login_host_due(const LoginTracker& tracker, std::string_view host, Instant now, bool only_missing) {
  const std::string key(host);
  auto retry = tracker.retry_at.find(key);
  // A retry time equal to now already counts as due.
  if (retry != tracker.retry_at.end() && retry->second > now) return false;
  return !only_missing || !tracker.mappings.contains(key);
}

void seed_login_mappings(LoginTracker& tracker, const std::map<std::string, std::vector<std::string>>& saved,
                         const std::vector<std::string>& vpn_hosts) {
  if (tracker.seeded) return;
  // Set before the loop, so the one chance is used up even when no saved entry qualifies. Seeded
  // hosts get no retry time, so a refresh may ask for them at once while their saved addresses
  // already count as gateways.
  tracker.seeded = true;
  for (const auto& [host, addresses] : saved) {
    if (listed(vpn_hosts, host) && !tracker.mappings.contains(host) && all_ipv4(addresses)) {
      tracker.mappings[host] = addresses;
    }
  }
}

Result<std::set<std::string>> refresh_login_preparation(LoginTracker& tracker, const std::vector<std::string>& vpn_hosts,
                                                        std::string_view nc_status_text, Instant now,
                                                        ServerResolver resolve) {
  // An unreadable status returns here, before the tracker is touched.
  Result<network::CiscoStatus> state = network::parse_nc_status(nc_status_text);
  if (!state) return fail(state.error());
  // While a connection is being set up or restored, hosts that already have addresses are not
  // looked up again.
  const bool only_missing = *state == network::CiscoStatus::Connecting || *state == network::CiscoStatus::Reasserting;

  tracker.hosts = vpn_hosts;
  // Pruning comes before the lookup and the gateway set, otherwise the addresses of a removed host
  // would still be added.
  keep_listed(tracker.mappings, vpn_hosts);
  keep_listed(tracker.retry_at, vpn_hosts);
  keep_listed(tracker.pending, vpn_hosts);

  if (std::optional<std::string> host = choose_host(tracker, now, only_missing)) {
    // The lambda limits the life of the guard, so the shorter time limit covers this lookup and
    // nothing after it.
    Result<std::vector<std::string>> addresses = [&]() -> Result<std::vector<std::string>> {
      // One name never takes the pass's whole budget.
      control::OperationContextGuard bound = control::enter_operation_context(
          control::nested_operation_context(std::chrono::hours(1), kLoginResolveLimit));
      return resolve ? resolve(*host) : engine::resolve_cisco_server(*host);
    }();
    if (addresses && all_ipv4(*addresses)) {
      tracker.mappings[*host] = *addresses;
      tracker.pending.erase(*host);
      tracker.retry_at[*host] = now + kLoginRefresh;
    } else {
      const std::string reason =
          addresses ? fmt::format("DNS не вернул IPv4 для {}", *host) : addresses.error().chain();
      // Addresses from an earlier success stay in mappings, so a failed lookup does not remove
      // gateways; it only records the reason and shortens the wait from 60 to 15 seconds.
      tracker.pending[*host] = fmt::format("{}: {}", *host, reason);
      tracker.retry_at[*host] = now + kLoginRetry;
    }
  }

  std::set<std::string> gateways;
  for (const auto& [host, addresses] : tracker.mappings) gateways.insert(addresses.begin(), addresses.end());
  switch (*state) {
    case network::CiscoStatus::Connected: {
      // When connected, the server's address is required and its absence fails the call, but the
      // lookup above stays recorded in the tracker.
      Result<std::string> server = connected_server_ipv4(nc_status_text);
      if (!server) return fail(server.error());
      gateways.insert(*server);
      break;
    }
    case network::CiscoStatus::Connecting:
    case network::CiscoStatus::Reasserting:
      // The address may not be known yet in these states, so a missing one is skipped without an
      // error.
      if (Result<std::string> server = connected_server_ipv4(nc_status_text)) gateways.insert(*server);
      break;
    case network::CiscoStatus::Disconnected:
    case network::CiscoStatus::Disconnecting:
      break;
  }
  return gateways;
}

std::optional<settings::LoginPreparation> describe_login_preparation(const LoginTracker& tracker) {
  if (tracker.hosts.empty()) return std::nullopt;
  // Failures are checked before readiness: a host with older addresses whose last lookup failed is
  // reported as not ready.
  if (!tracker.pending.empty()) {
    std::string joined;
    // Walking hosts and not the pending map gives the messages in profile order.
    for (const std::string& host : tracker.hosts) {
      auto entry = tracker.pending.find(host);
      if (entry == tracker.pending.end()) continue;
      if (!joined.empty()) joined += "; ";
      joined += entry->second;
    }
    return settings::LoginPreparation{false,
                                      fmt::format("Подготовка шлюзов Cisco: {}. Повторю проверку автоматически", joined)};
  }
  const bool all = std::all_of(tracker.hosts.begin(), tracker.hosts.end(),
                               [&](const std::string& host) { return tracker.mappings.contains(host); });
  if (all) return settings::LoginPreparation{true, "Шлюзы Cisco подготовлены"};
  return settings::LoginPreparation{false, "Подготавливаю шлюзы Cisco"};
}

Result<std::string> connected_server_ipv4(std::string_view nc_status_text) {
  for (std::string_view key : {"ServerAddress", "RemoteAddress"}) {
    std::optional<std::string_view> value = network::find_field_value(nc_status_text, key);
    // A ServerAddress that holds a name and not an IPv4 address is passed over, and RemoteAddress
    // is tried next.
    if (value && dotted_ipv4(*value)) return std::string(*value);
  }
  return fail(
      "AnyConnect не сообщил IPv4-адрес подключённого сервера. Сессия Cisco сохранена; повторите совместный режим "
      "после проверки клиента");
}

}  // namespace brivel::domain_routing::pass
