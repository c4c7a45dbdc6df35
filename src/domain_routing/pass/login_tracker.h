#pragma once
// The daemon's memory of the Cisco gateway names it resolved: which names the profile lists, the
// addresses each gave, when each may be asked again and why the last try failed. It lives as long as
// the daemon, resolves at most one name per pass, and feeds the "Cisco login" line of the status.
// Only the evaluation thread touches it.
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "settings/model/routing_records.h"

namespace brivel::domain_routing::pass {

using Instant = std::chrono::steady_clock::time_point;

inline constexpr std::chrono::seconds kLoginRefresh{60};
inline constexpr std::chrono::seconds kLoginRetry{15};
inline constexpr std::chrono::seconds kLoginResolveLimit{2};

struct LoginTracker {
  std::vector<std::string> hosts;                             // the profile's vpn_hosts, in its order
  std::map<std::string, std::vector<std::string>> mappings;  // host -> IPv4 texts as resolved
  std::map<std::string, Instant> retry_at;
  std::map<std::string, std::string> pending;  // host -> "host: failure"
  bool seeded = false;
};

// How a host name becomes addresses; the real one asks the engine's health listener.
using ServerResolver = Result<std::vector<std::string>> (*)(std::string_view host);

void reset_login_preparation(LoginTracker& tracker);
bool login_host_due(const LoginTracker& tracker, std::string_view host, Instant now, bool only_missing);
void seed_login_mappings(LoginTracker& tracker, const std::map<std::string, std::vector<std::string>>& saved,
                         const std::vector<std::string>& vpn_hosts);
// The gateway set: every resolved address plus the connected server's, by the service's state.
Result<std::set<std::string>> refresh_login_preparation(LoginTracker& tracker, const std::vector<std::string>& vpn_hosts,
                                                        std::string_view nc_status_text, Instant now,
                                                        ServerResolver resolve = nullptr);
std::optional<settings::LoginPreparation> describe_login_preparation(const LoginTracker& tracker);
// "ServerAddress", else "RemoteAddress", when it is a strict dotted IPv4 address.
Result<std::string> connected_server_ipv4(std::string_view nc_status_text);

}  // namespace brivel::domain_routing::pass
