/*
 * Brings the controller from nothing to the point where its run loop can start. The user's profile
 * files are checked and loaded first, then the data folder is made and its lock taken. The steps
 * after that fill the controller's state from the bundle location, the routing service's files and
 * the session record. Start-up events are posted last, so the loop finds complete state when it
 * handles them. Failures in the early steps, the locator or the builder end the start, while a bad
 * profile, power state or session record only changes what the user is shown.
 */
#include "controller/application_start.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "domain_routing/routing_folder.h"
#include "domain_routing/service/install.h"
#include "domain_routing/service/installation.h"
#include "domain_routing/service/power.h"
#include "domain_routing/service/routing_status_reader.h"
#include "operation/last_operation.h"
#include "operation/operation_reports.h"
#include "platform/clock.h"
#include "platform/sysroot_files.h"
#include "profiles/profile_store.h"
#include "session/session_file.h"
#include "controller/controller_loop.h"

namespace brivel::controller {
namespace {

namespace fs = std::filesystem;
using settings::OperationReport;


// Step 1: neither "profile.json" nor "profiles.json" exists yet.
Result<bool> profile_store_missing(const fs::path& legacy) {
  // Either file is enough to count as a store, and a path that cannot be examined ends the start
  // instead of passing for a first run.
  Result<bool> legacy_exists = platform::path_exists(legacy);
  if (!legacy_exists) return fail(legacy_exists.error());
  if (*legacy_exists) return false;
  Result<bool> list_exists = platform::path_exists(legacy.parent_path() / profiles::kProfilesFile);
  if (!list_exists) return fail(list_exists.error());
  return !*list_exists;
}

// Step 2: a profile that cannot be loaded becomes a report, not a failure.
std::optional<OperationReport> profile_problem_report() {
  // The loaded configuration is dropped; only whether it loads matters here.
  Result<config::Config> profile = profiles::load_active_config();
  if (profile) return std::nullopt;
  const std::string text = fmt::format("Проверьте профиль Brivel: {}", profile.error().chain());
  return operation::switch_operation_report(std::nullopt, operation::HelperResult{true, text});
}

// Step 4: opened read-write, created 0600, never truncated or written; held for the process's life.
Result<platform::UniqueFd> take_app_lock(const fs::path& data_folder) {
  const fs::path file = data_folder / kAppLockFile;
  Result<platform::UniqueFd> lock = platform::open_path(file, O_RDWR | O_CREAT, 0600);
  if (!lock) return fail(std::move(lock.error()).context(fmt::format("Не удалось открыть {}", file.string())));
  int rc;
  do {
    // LOCK_NB makes a held lock fail at once instead of blocking the main thread; a call
    // interrupted by a signal is repeated.
    rc = ::flock(lock->get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // EWOULDBLOCK means another open descriptor holds the lock, so the message stands alone,
    // without the file or system error that other failures carry.
    if (errno == EWOULDBLOCK) return fail(std::string(kAlreadyRunning));
    return fail(Error::last_system().context(fmt::format("Не удалось заблокировать {}", file.string())));
  }
  return std::move(*lock);
}

// Because of this reading, an unreadable marker does not hold back the automatic repair.
bool marker_exists(const fs::path& marker) {
  Result<bool> exists = platform::path_exists(marker);
  return exists && *exists;  // a marker that cannot be examined counts as absent
}

}  // namespace

Result<settings::PowerState> read_power_file() {
  Result<settings::PowerState> power = domain_routing::service::read_power_state();
  if (power) return power;
  return fail(std::move(power.error())
                  .context(fmt::format("Не удалось прочитать {}",
                                       domain_routing::routing_file(domain_routing::service::kPowerFile).string())));
}

// Wraps a loop that already exists in a builder that cannot fail, so both overloads share one
// sequence of steps.
Result<PreparedStart> prepare_application(std::optional<std::string_view> option, desktop::runtime::EventLoop& loop,
                                          const LocateBundle& locate) {
  return prepare_application(option, [&loop]() -> Result<desktop::runtime::EventLoop*> { return &loop; }, locate);
}

Result<PreparedStart> prepare_application(std::optional<std::string_view> option, const BuildApplication& build,
                                          const LocateBundle& locate) {
  Result<fs::path> legacy = profiles::legacy_profile_path();
  if (!legacy) return fail(legacy.error());
  const fs::path data_folder = legacy->parent_path();
  // Asked before the later steps, because a first start leaves profile.json behind and a later
  // look could then answer false.
  Result<bool> store_missing = profile_store_missing(*legacy);
  if (!store_missing) return fail(store_missing.error());
  std::optional<OperationReport> profile_problem = profile_problem_report();
  // O_CREAT makes the lock file but not its parent folders, so the folder has to come first.
  if (Result<void> made = platform::create_folders(data_folder, 0777); !made) return fail(made.error());

  Controller controller;
  ControllerState& state = controller.state;
  Result<platform::UniqueFd> lock = take_app_lock(data_folder);
  if (!lock) return fail(lock.error());
  // The state owns the descriptor from here: a failed return below destroys the controller, which
  // frees the lock for another attempt.
  state.app_lock = std::move(*lock);

  Result<settings::ApplicationLocation> location = locate();
  if (!location) return fail(location.error());
  state.app_location = std::move(*location);

  // Built only under the lock, so a refused second start creates no application.
  Result<desktop::runtime::EventLoop*> loop = build();
  if (!loop) return fail(loop.error());
  ControllerContext context = new_controller_context(**loop);

  Result<settings::PowerState> power = read_power_file();
  if (power) {
    state.power_state = *power;
  } else {
    // An unreadable power state is treated as not running: the monitoring gate starts inactive and
    // no repair is posted below.
    state.power_state = settings::PowerState::Restoring;
    state.power_warning = power.error().chain();
  }
  const bool running = state.power_state == settings::PowerState::Running;
  state.monitoring_gate = monitoring::new_monitoring_gate(running);

  state.routing_supported = domain_routing::supports_domain_routing();
  state.routing_enabled = domain_routing::read_routing_enabled() && domain_routing::routing_plist_exists();
  state.status = domain_routing::service::read_routing_status();

  // An unreadable session record counts as one that needs recovery.
  Result<std::optional<settings::Session>> session = session::read_session();
  // Stays in force when the record cannot be read; a readable one replaces it just below.
  state.switch_state = SwitchState::ResetNeeded;
  if (session) {
    state.switch_state = !*session                    ? SwitchState::Standard
                         : (*session)->recovery_needed ? SwitchState::ResetNeeded
                                                       : SwitchState::Active;
    // Copied, not moved, because the notice below still reads the session result.
    state.session = *session;
  }
  std::optional<OperationReport> start_notice = operation::unfinished_session_notice(
      profile_problem, state.switch_state == SwitchState::ResetNeeded, session);
  // Must follow the switch state and session, since the workers' shared copy is taken from this
  // state.
  publish_worker_shared(state);

  // Noted before the notice is moved away, to tell it from a report loaded without one.
  const bool had_notice = start_notice.has_value();
  if (std::optional<OperationReport> first = operation::load_last_operation(std::move(start_notice))) {
    push_journal_entry(state.journal, std::move(*first));
  }
  // Only a start notice replaces the default activity text; a report loaded without one goes to
  // the journal alone.
  if (had_notice && !state.journal.empty()) {
    state.activity_text = state.journal.front().title;
    state.keep_report_texts = true;
  }
  state.report_text = state.activity_text;
  // Repairs enter the journal after the texts are set, so they do not alter them; last_notice_id
  // ends at the last repair read.
  for (settings::Notice& notice : domain_routing::service::read_repairs()) {
    state.last_notice_id = notice.id;
    push_journal_entry(state.journal, std::move(notice.report));
  }
  state.last_repair_check = platform::real_clock().monotonic_now();
  state.deferral_marker = data_folder / kDeferralMarker;

  const ControllerHandle handle = clone_controller_handle(context);
  // The posting order is the handling order: first-run settings, repair, then the option. A first
  // start with "--settings" therefore posts OpenSettings twice.
  if (*store_missing) handle.post(event::OpenSettings{});
  if (running && !marker_exists(state.deferral_marker) && domain_routing::service::routing_needs_repair()) {
    handle.post(event::RoutingAutomation{true});
  }
  if (option == "--settings") handle.post(event::OpenSettings{});
  if (option == "--check-connections") handle.post(event::CheckConnections{});
  // Kept as a flag, not posted as an event.
  state.test_requested = option == "--test-notification";

  return PreparedStart{std::move(controller), std::move(context)};
}

}  // namespace brivel::controller
