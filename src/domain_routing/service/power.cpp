/*
 * Switches the whole routing service on and off and records how far a switch has got in a small
 * power file. Each helper mode enters through the same lock and owner check, then installs the
 * service or dismantles it step by step. The power state is written before and after the risky
 * work, so an interrupted or failed switch leaves Starting or Restoring behind, and the next call
 * knows what remains to be done. Steps stop at the first failure and hand its error back.
 */
#include "domain_routing/service/power.h"

#include <cstdio>
#include <string>

#include <fmt/core.h>

#include "control/operation_context.h"
#include "core/product.h"
#include "domain_routing/compatibility/drweb_exception.h"
#include "domain_routing/routing_folder.h"
#include "domain_routing/service/direct_host_routes.h"
#include "domain_routing/service/dns_scope.h"
#include "domain_routing/service/install.h"
#include "domain_routing/service/resolver_files.h"
#include "domain_routing/service/routing_status_reader.h"
#include "domain_routing/service/scoped_default_routes.h"
#include "domain_routing/service/virtual_guard.h"
#include "operation/helper_side.h"
#include "platform/files.h"
#include "platform/system_path.h"
#include "transaction/rollback.h"

namespace brivel::domain_routing::service {
namespace {

using settings::PowerState;

// The prologue of every routing mode: the folder, the lock (held until the mode returns) and the
// owner, before anything is touched.
template <typename Work>
Result<void> under_routing_lock(std::uint32_t uid, Work work) {
  if (Result<void> folder = ensure_routing_folder(); !folder) return fail(routing_folder_error(folder.error()));
  // The lock object lives until this function returns, so it covers the whole of work(). Functions
  // such as disable_routing_service take no lock themselves and rely on this.
  Result<RoutingOperationLock> lock = lock_routing_operation();
  if (!lock) return fail(lock.error());
  if (Result<void> owner = check_routing_owner(uid); !owner) return owner;
  return work();
}

Result<void> power_off(std::uint32_t uid) {
  Result<PowerState> state = read_power_state();
  // Only a recorded Stopped makes this a no-op. From Restoring the full teardown runs again, which
  // is how an interrupted switch-off gets finished.
  if (state && *state == PowerState::Stopped) return {};
  // An unreadable file is repaired by switching off.
  if (Result<void> written = write_power_state(PowerState::Restoring); !written) return written;
  if (Result<void> disabled = disable_routing_service(uid); !disabled) return disabled;
  return write_power_state(PowerState::Stopped);
}

Result<void> power_on(std::uint32_t uid) {
  Result<PowerState> state = read_power_state();
  if (!state) return fail(state.error());
  if (*state == PowerState::Running) return {};
  // A half-finished teardown must be completed by power-off first. Starting, left by an
  // interrupted switch-on, is let through and the installation is simply repeated.
  if (*state == PowerState::Restoring) return fail("Сначала завершите выключение Brivel");
  if (Result<void> written = write_power_state(PowerState::Starting); !written) return written;
  // Starts out as success, so where domain routing is not supported the state still goes to
  // Running with nothing installed.
  Result<void> installed;
  if (supports_domain_routing()) installed = install_routing_service(uid);
  if (installed) return write_power_state(PowerState::Running);
  // Restoring is recorded before the rollback, so if the teardown fails too, the state stays there
  // and a further power-on is refused until power-off succeeds. After a clean rollback the state
  // is Stopped, but the caller still gets the installation error.
  if (Result<void> written = write_power_state(PowerState::Restoring); !written) return written;
  if (Result<void> disabled = disable_routing_service(uid); !disabled) {
    return fail(power_on_rollback_error(disabled.error(), installed.error()));
  }
  if (Result<void> written = write_power_state(PowerState::Stopped); !written) return written;
  return installed;
}

}  // namespace

Result<PowerState> read_power_state() {
  Result<std::string> bytes = platform::read_regular_file(routing_file_on_disk(kPowerFile));
  if (!bytes) {
    // Running is stored as the absence of the file, so a new routing folder counts as switched on.
    // write_power_state keeps the same convention by deleting the file.
    if (bytes.error().is_not_found()) return PowerState::Running;
    return fail(bytes.error());
  }
  return settings::parse_power_state(*bytes);
}

Result<void> write_power_state(PowerState state) {
  if (state == PowerState::Running) return remove_file_if_exists(routing_file_on_disk(kPowerFile));
  return platform::write_file_atomically(routing_file_on_disk(kPowerFile), settings::serialize_power_state(state), 0644,
                                         true);
}

Result<void> helper_set_power(std::uint32_t uid, bool on) {
  return under_routing_lock(uid, [&] { return on ? power_on(uid) : power_off(uid); });
}

Result<void> helper_routing_install(std::uint32_t uid) {
  return under_routing_lock(uid, [&]() -> Result<void> {
    Result<PowerState> state = read_power_state();
    if (!state) return fail(state.error());
    // Starting and Restoring are refused along with Stopped, so an installation cannot cut into an
    // unfinished switch.
    if (*state != PowerState::Running) return fail("Сначала включите Brivel");
    return install_routing_service(uid);
  });
}

// Leaves the power state as it is; only the power modes change it.
Result<void> helper_routing_remove(std::uint32_t uid) {
  return under_routing_lock(uid, [&] { return disable_routing_service(uid); });
}

Result<void> disable_routing_service(std::uint32_t uid) {
  // Comes first because it waits for the daemon to let go, so the running daemon cannot work
  // against the removals that follow.
  if (Result<void> stopped = bootout_routing_service(); !stopped) return stopped;
  if (Result<void> swept = remove_stale_staging(); !swept) return swept;
  Result<bool> pending = pending_update_exists();
  if (!pending) return fail(pending.error());
  if (*pending) {
    // The saved files lie inside the pending update, so they must be put back before it is
    // discarded. Whether the job had been loaded is ignored, since it is to stay stopped.
    if (Result<bool> restored = restore_previous_installation(); !restored) return fail(restored.error());
    if (Result<void> discarded = discard_pending_update(); !discarded) return discarded;
  }
  if (Result<void> removed = remove_file_if_exists(platform::system_path(std::filesystem::path(kRoutingPlist)));
      !removed) {
    return removed;
  }
  if (Result<void> torn = tear_down_routing(); !torn) return torn;
  if (Result<void> recovered = transaction::recover_switch_journal(uid); !recovered) return recovered;
  if (Result<void> drweb = compatibility::remove_drweb_exception(); !drweb) return drweb;
  // Written only once every earlier step has succeeded; after a failure the file keeps its old
  // content, and a retry starts again from the top.
  if (Result<void> written = platform::write_file_atomically(routing_file_on_disk(kEnabledFile), "false\n", 0644, true);
      !written) {
    return written;
  }
  // Also printed when a failed power-on is rolled back, since that path runs this function too.
  std::fputs("Доменная маршрутизация отключена, собственные DNS-правила удалены\n", stdout);
  std::fflush(stdout);
  return {};
}

Result<void> tear_down_routing() {
  if (Result<void> step = restore_dns_scope(); !step) return step;
  if (Result<void> step = remove_resolver_files(); !step) return step;
  if (Result<void> step = set_virtual_guard_route(false); !step) return step;
  if (Result<void> step = remove_direct_host_routes(); !step) return step;
  if (Result<void> step = remove_scoped_default_routes(); !step) return step;
  // Reached only after all five removals succeed, so the status does not report a stop while some
  // of them are still outstanding.
  settings::Status status = not_ready_status("Доменная маршрутизация остановлена");
  status.version = std::string(kVersion);
  // A clock that cannot be read gives 0 instead of failing the teardown.
  status.updated_at = now_unix_seconds().value_or(0);
  return platform::write_file_atomically(routing_file_on_disk(kStatusFile), settings::serialize_routing_status(status),
                                         0644, true);
}

Error routing_folder_error(const Error& cause) {
  return cause.context(fmt::format("Не удалось подготовить каталог {}", kRoutingFolder));
}

Error power_on_rollback_error(const Error& rollback, const Error& install) {
  // The rollback failure is the error that is returned, and the installation's chain goes into its
  // context, so neither cause is lost.
  return rollback.context(fmt::format("Не удалось включить Brivel ({}) и завершить откат", install.chain()));
}

// Ties each mode name to its function; the uid comes from the invocation and is checked against
// the routing owner under the lock.
void register_power_modes() {
  operation::register_helper_mode("power-on", [](const operation::HelperInvocation& call) {
    return helper_set_power(call.uid, true);
  });
  operation::register_helper_mode("power-off", [](const operation::HelperInvocation& call) {
    return helper_set_power(call.uid, false);
  });
  operation::register_helper_mode("routing-install", [](const operation::HelperInvocation& call) {
    return helper_routing_install(call.uid);
  });
  operation::register_helper_mode("routing-remove", [](const operation::HelperInvocation& call) {
    return helper_routing_remove(call.uid);
  });
}

}  // namespace brivel::domain_routing::service
