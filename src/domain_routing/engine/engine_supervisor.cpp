/*
 * Brings the engine into line with the wanted configuration, one pass at a time. A pass secures
 * the scoped default route, builds the configuration, restarts the engine if it ended or its
 * configuration differs, then checks the TUN route and the local DNS answer. The state carries the
 * child, the configuration it was started with, the failure count and a pending restart notice
 * between passes. That configuration is stored only after the engine's route has appeared, so an
 * empty one beside a live child means an unfinished start and forces another.
 */
#include "domain_routing/engine/engine_supervisor.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include <fmt/core.h>

#include "control/operation_context.h"
#include "control/tool_runner.h"
#include "core/json_record.h"
#include "core/json_writer.h"
#include "domain_routing/engine/engine_config.h"
#include "domain_routing/engine/engine_probes.h"
#include "domain_routing/engine/engine_process_record.h"
#include "domain_routing/routing_folder.h"
#include "domain_routing/routing_settings.h"
#include "network/route.h"
#include "platform/files.h"
#include "platform/network_interfaces.h"
#include "platform/sysroot_files.h"
#include "platform/tools.h"
#include "platform/unique_fd.h"
#include "settings/model/routing_records.h"

namespace brivel::domain_routing::engine {
namespace {

using settings::ScopedRoute;

constexpr char kGatewayTaken[] = "Прямой маршрут интерфейса занят другим шлюзом";
constexpr char kTunNameTaken[] = "Интерфейс utun89 уже занят другой программой";
constexpr char kEngineEnded[] = "TUN-обработчик завершился; подробности в engine.log";
constexpr char kTunRouteMissing[] = "Маршрут TUN-обработчика не появился";
constexpr char kTunRouteChanged[] = "Маршрут доменного TUN изменён; обработчик будет восстановлен";
constexpr char kVirtualDnsFailed[] = "Локальный DNS-обработчик не подтвердил виртуальный адрес";

// Stops the engine held (a no-op for none) and drops its record. A record left by a failed removal
// names an ended process, which the next daemon only removes.
void release_child(EngineSupervisor& state) {
  if (!state.child) return;
  // The pid is read first because the child is gone after the reset, and forgetting needs it to
  // leave another process's record alone.
  const pid_t pid = state.child->pid();
  state.child->stop();
  state.child.reset();
  if (pid > 0) (void)forget_engine_process(pid);
}

Result<std::string> tool_text(std::string_view program, const std::vector<std::string>& args) {
  Result<control::ToolOutput> ran = control::run_tool(program, args, control::kDefaultToolLimit);
  if (!ran) return fail(ran.error());
  return control::tool_output_text(program, *ran);
}

Result<void> write_scoped_routes(const std::vector<ScopedRoute>& routes) {
  return platform::write_file_atomically(routing_file_on_disk(kScopedRoutesFile), json::write_record_compact(routes),
                                         0600, true);
}

// Step 1: the interface-scoped default route through the physical gateway, journaled before it is added.
Result<void> ensure_scoped_default_route(const EngineInputs& inputs) {
  Result<std::string> table = tool_text(tools::kNetstat, {"-rn", "-f", "inet"});
  if (!table) return fail(table.error());
  Result<std::optional<network::RouteInfo>> row = network::find_route_in_table(*table, "default", inputs.interface);
  if (!row) return fail(row.error());
  // An existing route through our gateway is accepted without a journal entry, since this pass
  // didn't add it. Through another gateway it is a conflict and is left untouched.
  if (*row) {
    if (!(*row)->gateway || *(*row)->gateway != inputs.gateway) return fail(kGatewayTaken);
    return {};
  }

  std::vector<ScopedRoute> journal;
  const std::filesystem::path file = routing_file_on_disk(kScopedRoutesFile);
  // No file means an empty journal. If its contents fail to read or parse, the step ends before
  // the file is overwritten or a route is added.
  if (Result<bool> present = platform::path_exists(file); present && *present) {
    Result<std::string> bytes = platform::read_regular_file(file);
    if (!bytes) return fail(bytes.error());
    Result<std::vector<ScopedRoute>> parsed = json::read_record<std::vector<ScopedRoute>>(*bytes);
    if (!parsed) return fail(parsed.error());
    journal = std::move(*parsed);
  }
  const ScopedRoute ours{inputs.gateway, inputs.interface};
  // The entry goes to disk before the route is added, so a crash between the two leaves an entry
  // without a route, never a route that nobody knows to remove. An entry already there is not
  // written twice.
  if (std::find(journal.begin(), journal.end(), ours) == journal.end()) {
    journal.push_back(ours);
    if (Result<void> written = write_scoped_routes(journal); !written) return written;
  }

  Result<std::string> added =
      network::run_route({"-n", "add", "-net", "default", inputs.gateway, "-ifscope", inputs.interface});
  if (added) return {};
  // A route that already exists was not made by us: it must not be removed later in our name.
  if (added.error().chain().find("File exists") != std::string::npos) {
    std::erase(journal, ours);
    if (Result<void> written = write_scoped_routes(journal); !written) return written;
  }
  // After any other failure the entry stays in the journal, and the next pass finds it there and
  // doesn't add it again.
  return fail(added.error());
}

// Step 4.3: an address is free when only our own guard route or a default-like route covers it.
Result<void> check_address_free(std::string_view address) {
  Result<network::RouteInfo> route = network::route_get(address);
  if (!route) return fail(route.error());
  // All the marks of the guard route must match, and its marker file must exist as well. A similar
  // loopback route without the marker goes on to the ordinary test below.
  if (address.starts_with("198.19.") && route->interface == "lo0" && route->gateway == "127.0.0.1" &&
      std::find(route->flags.begin(), route->flags.end(), "REJECT") != route->flags.end()) {
    Result<bool> marker = platform::path_exists(routing_file_on_disk(kVirtualGuardFile));
    if (!marker) return fail(marker.error());
    if (*marker) return {};
  }
  if (route->destination == "default" || route->destination == "0.0.0.0" || route->destination == "128.0.0.0") return {};
  return fail(fmt::format("Диапазон виртуальных адресов занят маршрутом {}", route->destination));
}

// Step 4.6: the log, cut back when it grew past its limit, opened for appending.
Result<platform::UniqueFd> open_engine_log() {
  const std::filesystem::path log = routing_file_on_disk(kEngineLogFile);
  struct stat info {};
  if (Result<platform::UniqueFd> seen = platform::open_path(log, O_PATH);
      seen && ::fstat(seen->get(), &info) == 0 && static_cast<std::uint64_t>(info.st_size) > kEngineLogLimit) {
    // An oversized log is removed whole, and the open below creates an empty one. ENOENT is
    // accepted because the file being gone is the aim.
    if (Result<void> removed = platform::remove_file(log); !removed && removed.error().os_error() != ENOENT) {
      return fail(removed.error());
    }
  }
  // Non-blocking, so that a pipe planted as the log cannot hold the pass; only a regular file is kept.
  Result<platform::UniqueFd> opened = platform::open_path(log, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (!opened) return opened;
  if (Result<void> regular = platform::require_regular_file(opened->get(), routing_file(kEngineLogFile)); !regular) {
    return fail(regular.error());
  }
  return opened;
}

// Step 4: stop whatever runs, verify the ground, write, check and start the engine, and wait for its
// route.
Result<void> restart_engine(EngineSupervisor& state, const json::Value& config, const EngineSupervisorPorts& ports) {
  // The old engine must go first: its own interface and routes would otherwise make the checks
  // below report the name or the range as taken. Clearing the configuration makes any failure from
  // here on lead to a new start in the next pass.
  release_child(state);
  state.config.reset();
  if (ports.reset_health_gate) ports.reset_health_gate();

  // Index 0 means that no interface has this name.
  if (platform::network_interface_index(kTunInterface) != 0) return fail(kTunNameTaken);
  for (std::string_view address : kAddressesFreeBeforeStart) {
    if (Result<void> free = check_address_free(address); !free) return free;
  }

  const std::string config_path = routing_file(kEngineConfigFile).string();
  if (Result<void> written = platform::write_file_atomically(routing_file_on_disk(kEngineConfigFile),
                                                             write_engine_config(config), 0600, true);
      !written) {
    return written;
  }
  const std::string program = routing_file(kEngineProgramFile).string();
  // The engine program checks the file just written, so a configuration it rejects fails here,
  // before a process is started or recorded.
  if (Result<std::string> checked = control::run_tool_text(program, {"check", "-c", config_path}); !checked) {
    return fail(checked.error());
  }
  Result<platform::UniqueFd> log = open_engine_log();
  if (!log) return fail(log.error());
  Result<EngineChild> started = EngineChild::start(program, {"run", "-c", config_path}, log->get());
  if (!started) return fail(started.error());
  state.child = std::move(*started);
  // An engine without a record could not be found again after a crash of the daemon, so it is
  // stopped at once.
  if (Result<void> recorded = record_engine_process(state.child->pid()); !recorded) {
    release_child(state);
    return recorded;
  }

  const auto give_up = control::MonotonicClock::now() + kTunRouteWait;
  // Exit is tested before the route, so an engine that has ended is reported as such and not as a
  // missing route. A failed route lookup just counts as not there yet. The deadline is tested
  // after the lookup, so at least one lookup is made however short the wait.
  for (;;) {
    Result<bool> ended = state.child->has_exited();
    if (!ended) return fail(ended.error());
    if (*ended) return fail(kEngineEnded);
    if (route_via_engine_tun(network::route_get(kTunProbeAddress))) {
      state.config = config;
      return {};
    }
    // On a timeout or a cancelled sleep the child stays in the state without a configuration; the
    // next pass replaces it.
    if (control::MonotonicClock::now() >= give_up) return fail(kTunRouteMissing);
    if (Result<void> slept = control::sleep_cancellable(kTunRoutePoll); !slept) return slept;
  }
}

}  // namespace

EngineSupervisor& EngineSupervisor::operator=(EngineSupervisor&& other) noexcept {
  if (this != &other) {
    // The engine held here is stopped before its handle is overwritten, or it would run on with no
    // owner.
    release_child(*this);
    child = std::move(other.child);
    // A moved-from optional still counts as holding a value, so without this reset the destructor
    // of `other` would try to stop an engine it no longer owns.
    other.child.reset();
    config = std::move(other.config);
    restart_notice = other.restart_notice;
    dns_failures = other.dns_failures;
  }
  return *this;
}

EngineSupervisor::~EngineSupervisor() { release_child(*this); }

Result<void> supervise_engine(EngineSupervisor& state, const EngineInputs& inputs, const EngineSupervisorPorts& ports) {
  if (Result<void> scoped = ensure_scoped_default_route(inputs); !scoped) return scoped;

  const json::Value config =
      build_engine_config(inputs.rules, inputs.interface, inputs.resolver, inputs.corporate_dns,
                          routing_file(kEngineCacheFile).string());

  // A live child with an equal configuration is the only case that avoids a restart. An ended or
  // absent child with a stored configuration means that a working engine was lost, so a notice is
  // due. A first start, or a mere change of configuration, restarts without one.
  bool restart = true;
  if (state.child && !state.child->wait_status()) {
    Result<bool> ended = state.child->has_exited();
    if (!ended) return fail(ended.error());
    if (*ended) {
      if (state.config) state.restart_notice = true;
    } else {
      restart = !state.config || !(*state.config == config);
    }
  } else if (state.config) {
    state.restart_notice = true;
  }
  if (restart) {
    if (Result<void> started = restart_engine(state, config, ports); !started) return started;
  }

  // Asked again even when nothing was restarted, because the route of a running engine can be
  // changed from outside.
  Result<network::RouteInfo> route = network::route_get(kTunProbeAddress);
  if (!route) return fail(route.error());
  if (route->interface != kTunInterface) {
    // Stopping clears the configuration, so the next pass starts afresh and owes a notice.
    stop_engine(state);
    return fail(kTunRouteChanged);
  }
  // A dig run that fails counts as a failed check, just like an answer outside the fake range.
  const bool passed = dig_answer_has_virtual_ip(control::run_tool_text(
      tools::kDig, {"@127.0.0.1", "-p", std::to_string(kDnsPort), std::string(kHealthProbeName), "A", "+short",
                    "+time=1", "+tries=1"}));
  if (Result<void> recorded = record_virtual_dns_check(state, passed); !recorded) return recorded;
  // Reached only after both checks have passed. Earlier returns leave the flag set, so the notice
  // waits for the first pass that succeeds. The flag is cleared even when no port takes the
  // message.
  if (state.restart_notice) {
    state.restart_notice = false;
    if (ports.append_repair) {
      ports.append_repair("Перезапущен обработчик доменных правил",
                          "Служба запустила sing-box после сбоя. Проверены маршрут utun89 и ответ локального DNS. "
                          "Проверки публичных адресов продолжаются.",
                          "", settings::Outcome::Success);
    }
  }
  return {};
}

void stop_engine(EngineSupervisor& state) {
  // Must be read before the reset below: a stored configuration shows that the engine had come up,
  // so its next start counts as a restart.
  if (state.config) state.restart_notice = true;
  state.config.reset();
  release_child(state);
  state.dns_failures = 0;
}

Result<void> record_virtual_dns_check(EngineSupervisor& state, bool passed) {
  if (passed) {
    state.dns_failures = 0;
    return {};
  }
  state.dns_failures = static_cast<std::uint8_t>(state.dns_failures + 1);
  // Below the limit the engine keeps running, though the pass still fails. At the limit
  // stop_engine also zeroes the count, so the next engine gets the full allowance. One passed
  // check in between starts the count over, so only consecutive failures add up.
  if (state.dns_failures >= kDnsFailuresToStop) stop_engine(state);
  return fail(kVirtualDnsFailed);
}

}  // namespace brivel::domain_routing::engine
