#pragma once
// The public-site health checks of the engine modes: one public site under a zone the local DNS chain
// serves is fetched over HTTPS by name every 60 s. When that fails while the same site answers at its
// real address directly, the DNS cache is flushed once and, if the failure persists, the checker enters
// a failing state that the evaluation pass reports and acts on; it leaves that state only after the
// site's virtual path through the guard and the engine works again and a new HTTPS check confirms it.
// Every step reaches the user as a repair notice.
//
// PublicSiteChecker lives in the daemon's state; only the evaluation thread touches it.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "core/error.h"
#include "domain_routing/routing_rules.h"
#include "settings/model/operation_report.h"

namespace brivel::domain_routing::engine {

// The pass's clock: time since the daemon started.
using PassClock = std::chrono::nanoseconds;

enum class PublicSiteState : std::uint8_t {
  Healthy = 0,
  OneFailure = 1,
  TwoFailuresFlushed = 2,
  Failing = 3,
  Recovering = 4,
};

struct PublicSiteChecker {
  PassClock next_check{0};     // checks wait until the pass's clock reaches it
  std::set<std::string> zones;  // served zones covering the probe site; empty: the HTTPS check is off
  std::uint32_t backoff = 0;    // entries into the failing state since the last success
  PublicSiteState state = PublicSiteState::Healthy;

  bool failing() const { return state == PublicSiteState::Failing || state == PublicSiteState::Recovering; }
};

inline constexpr std::chrono::seconds kSiteCheckInterval{60};
inline constexpr std::chrono::seconds kSiteRecheck{8};
inline constexpr std::chrono::seconds kSiteBackoffLimit{900};

// What the checks need of the rest of the routing daemon.
struct PublicSiteCheckPorts {
  std::function<void(std::string title, std::string body, std::string details, settings::Outcome outcome)> append_repair;
  // Whether the system's resolver list sends the probe host to the local DNS guard through `zones`.
  std::function<bool(const std::set<std::string>& zones)> probe_site_uses_local_dns;
};

void reset_public_site_check(PublicSiteChecker& checker);

// Keeps `zones` current from the rules and the resolver journal, and runs the virtual-path test in the
// failing state. Fails only when the resolver journal cannot be read or parsed.
Result<void> check_public_zone_dns(PublicSiteChecker& checker, const RoutingRules& rules,
                                   const std::filesystem::path& resolver_journal, PassClock now,
                                   const PublicSiteCheckPorts& ports);

// The HTTPS check and the state it moves to. Never fails.
void check_public_site_health(PublicSiteChecker& checker, PassClock now, const PublicSiteCheckPorts& ports);

}  // namespace brivel::domain_routing::engine
