#pragma once
// The engine supervisor: on every pass that needs domain routing it keeps the physical interface's
// scoped default route, makes sure the engine runs with the configuration of the current rules and
// network (restarting it only when that changed or the engine is gone), waits for the engine's TUN
// route after a start, and checks the route and the engine's virtual DNS answer on every call. Three
// failed DNS checks in a row, or a vanished TUN route, stop the engine so that the next call starts it
// again; the first passed check after such a restart adds one repair notice.
//
// EngineSupervisor lives in the daemon's state for the daemon's life; only the evaluation thread
// touches it, so it has no lock. Destroying it stops the engine. The running engine is recorded in
// "engine-process.json" (engine_process_record.h) for a daemon that follows a killed one.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json_value.h"
#include "domain_routing/corporate_dns.h"
#include "domain_routing/engine/engine_child.h"
#include "domain_routing/routing_rules.h"
#include "settings/model/operation_report.h"

namespace brivel::domain_routing::engine {

inline constexpr std::string_view kEngineConfigFile = "engine.json";
inline constexpr std::string_view kEngineLogFile = "engine.log";
inline constexpr std::string_view kEngineProgramFile = "sing-box";
inline constexpr std::string_view kEngineCacheFile = "fakeip-v2.db";
inline constexpr std::string_view kScopedRoutesFile = "routes.json";
inline constexpr std::string_view kVirtualGuardFile = "virtual-guard.json";

inline constexpr std::uint64_t kEngineLogLimit = 1'048'576;
inline constexpr std::chrono::milliseconds kTunRouteWait{4000};
inline constexpr std::chrono::milliseconds kTunRoutePoll{100};
inline constexpr unsigned kDnsFailuresToStop = 3;
// The address whose route proves the engine's TUN, and those that must be free before a start.
inline constexpr std::string_view kTunProbeAddress = "198.19.0.2";
inline constexpr std::string_view kAddressesFreeBeforeStart[] = {"198.18.0.2", "198.19.0.2", "198.19.128.2"};

struct EngineSupervisor {
  EngineSupervisor() = default;
  EngineSupervisor(EngineSupervisor&&) noexcept = default;
  // Both stop the engine held so far and drop its process record.
  EngineSupervisor& operator=(EngineSupervisor&& other) noexcept;
  ~EngineSupervisor();

  std::optional<EngineChild> child;  // the engine started last, running or exited
  std::optional<json::Value> config;  // what the running engine was started with; none while starting
  bool restart_notice = false;       // the engine was found gone or stopped; the next passed check says so
  std::uint8_t dns_failures = 0;     // failed virtual-DNS checks in a row
};

// What the supervisor needs of the rest of the routing daemon.
struct EngineSupervisorPorts {
  // append_repair of the routing status: one repair notice.
  std::function<void(std::string title, std::string body, std::string details, settings::Outcome outcome)> append_repair;
  // Puts the evaluation pass's routing health gate back to its initial state.
  std::function<void()> reset_health_gate;
};

struct EngineInputs {
  std::string gateway;    // the physical default gateway, as printed
  std::string interface;  // its interface
  RoutingRules rules;
  std::string resolver;   // the active profile's dns_resolver
  std::optional<CorporateDns> corporate_dns;
};

Result<void> supervise_engine(EngineSupervisor& state, const EngineInputs& inputs, const EngineSupervisorPorts& ports);

void stop_engine(EngineSupervisor& state);

// A failed check returns "Локальный DNS-обработчик не подтвердил виртуальный адрес" and, the third in
// a row, stops the engine.
Result<void> record_virtual_dns_check(EngineSupervisor& state, bool passed);

}  // namespace brivel::domain_routing::engine
