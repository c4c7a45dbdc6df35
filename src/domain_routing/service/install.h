#pragma once
// Installing, updating and stopping the routing daemon's launchd job: the copies of the program and
// the engine in the routing folder, the job's property list, an update staged in "pending-update"
// with hard links to the files it replaces so that it can be rolled back, and the wait until the
// new daemon confirms itself in "status.json". Runs as root in the helper, under the routing
// operation lock taken by the mode that calls it.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace brivel::domain_routing::service {

inline constexpr std::string_view kPendingUpdate = "pending-update";
inline constexpr std::string_view kServiceLockFile = "service.lock";

// The property list of the job for `uid`: tab-indented XML, keys in launchd's documented order.
std::string routing_plist_text(std::uint32_t uid);

Result<void> install_routing_service(std::uint32_t uid);

// Removes the old status, enables and bootstraps the job, and waits (45 s) for a fresh status of
// the expected version (and ready when `require_ready`); prints its message on success.
Result<void> enable_routing_service(std::optional<std::string_view> expected_version, bool require_ready);
// Boots the job out and waits (12 s) until the daemon has released "service.lock"; then ends the
// engine a daemon killed outright left running (engine_process_record.h).
Result<void> bootout_routing_service();
Result<bool> routing_service_loaded();

// `staging` is an actual folder inside the routing folder holding the six new files.
Result<void> stage_pending_update(const std::filesystem::path& staging, bool was_loaded);
Result<void> activate_pending_update(bool was_ready);
Result<void> roll_back_update();
// Puts the files saved in "pending-update/previous" back; returns whether the job was loaded.
Result<bool> restore_previous_installation();
Result<void> discard_pending_update();
Result<bool> pending_update_exists();
// Removes the staging and discard folders that a killed installer left in the routing folder. Only
// under the routing operation lock: folders are the installer's alone (the daemon's atomic writes
// leave files).
Result<void> remove_stale_staging();

// Whether the application should install the service again.
bool routing_needs_repair();

Error update_rollback_error(const Error& rollback, const Error& update);

}  // namespace brivel::domain_routing::service
