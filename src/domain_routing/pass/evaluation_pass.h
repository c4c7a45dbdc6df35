#pragma once
// The evaluation pass of the routing daemon: reads the network, the AmneziaWG tunnel, the Cisco
// service, the user's profile and rules, chooses the routing mode and brings the Mac to it: in Direct
// and Cisco every change of the service is taken away (after a one-second hold when an engine mode
// is left); in the engine modes the DNS guard, the resolver files, the engine, the host routes and
// the DNS scope are kept in order and confirmed. The daemon keeps a RoutingServiceState across
// passes and builds the published status from it. Only the daemon's loop thread runs passes.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "config/config.h"
#include "core/error.h"
#include "domain_routing/corporate_dns.h"
#include "domain_routing/dns_guard/dns_guard.h"
#include "domain_routing/engine/engine_supervisor.h"
#include "domain_routing/engine/public_site_checker.h"
#include "domain_routing/pass/login_tracker.h"
#include "domain_routing/routing_rules.h"
#include "settings/model/routing_status.h"

namespace brivel::domain_routing::pass {

using engine::PassClock;
using settings::RoutingMode;

inline constexpr std::string_view kPreparationFile = "prepare-amnezia.json";
inline constexpr std::uint64_t kPreparationFreshMs = 420'000;
inline constexpr std::chrono::seconds kPassLimit{18};
inline constexpr std::chrono::seconds kPassToolLimit{3};
inline constexpr std::chrono::seconds kTeardownHold{1};
inline constexpr std::chrono::seconds kHealthRecheck{15};
inline constexpr std::chrono::seconds kHealthHoldOff{30};

// Hysteresis of the direct-DNS check; times are the pass's clock.
struct HealthGate {
  PassClock hold_off_until{0};
  std::optional<PassClock> last_success;
  bool healthy = false;
  std::uint8_t success_streak = 0;
  std::uint8_t failure_streak = 0;
};

void reset_health_gate(HealthGate& gate);
bool health_check_due(const HealthGate& gate, PassClock now);
bool record_health_result(HealthGate& gate, bool success, PassClock now);

struct Preparation {
  bool fresh = false;
  std::uint64_t value = 0;  // ms since 1970

  bool operator==(const Preparation&) const = default;
};

struct NetworkContext {
  std::string gateway;
  std::string interface;
  std::optional<std::string> amnezia;
  std::optional<std::string> corporate;

  bool operator==(const NetworkContext&) const = default;
};

struct RoutingServiceState {
  Preparation preparation;
  std::optional<settings::DirectRules> applied_rules;
  std::optional<settings::DirectRules> engine_rules;
  LoginTracker login;
  std::optional<settings::LoginPreparation> cisco_login;
  std::optional<NetworkContext> network_context;
  engine::EngineSupervisor engine;
  HealthGate health;
  engine::PublicSiteChecker public_sites;
  std::optional<PassClock> teardown_started;
  std::unique_ptr<dns_guard::DnsGuard> dns_guard;
  std::set<std::string> direct_conflicts;
  bool corporate_blocking = false;
  bool rules_changed = false;
  std::optional<RoutingMode> mode;
  // Where the guard listens; the product's ports unless a test moves them.
  dns_guard::DnsGuardOptions guard_options;
};

bool is_engine_mode(std::optional<RoutingMode> mode);

// One pass: the status message, or the failure that the daemon reports and retries.
Result<std::string> evaluate_routing(RoutingServiceState& state, uid_t uid, PassClock since_start);

// The Cisco service's corporate DNS when one connection is up, else the resolver list's for the
// profile's corporate zones. Also used by the command-line diagnostics.
Result<std::optional<CorporateDns>> read_cisco_state(const std::optional<config::Config>& profile,
                                                     std::optional<std::string_view> ignored_interface);

std::set<std::string> zones_for_mode(RoutingMode mode, const RoutingRules& rules);
// Absent: not fresh. `now_ms` is the real-time clock in ms since 1970.
Result<Preparation> read_amnezia_preparation(const std::filesystem::path& data_dir, std::uint64_t now_ms);
bool physical_context_changed(const NetworkContext& before, const NetworkContext& after);
bool cisco_state_equal(const CorporateDns& a, const CorporateDns& b);
std::string join_set_with_commas(const std::set<std::string>& texts);

// The published status of a pass's outcome.
settings::Status pass_status(const Result<std::string>& outcome, const RoutingServiceState& state,
                             std::uint64_t updated_at);

// Fills the network layer's routing facts with this service's answers; once, at the daemon's start.
void install_routing_service_facts();

}  // namespace brivel::domain_routing::pass
