#pragma once
// The routing service's places and the small facts about its installation that the status reader,
// the installer, the power modes and the daemon share: the routing folder and its files, the launchd
// property list and label, the routing operation lock, the owner and the enabled state, and whether
// this Mac is new enough for the service. Paths here are macOS paths; they are mapped to the
// simulated Mac only where a file is opened. Any thread.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/error.h"
#include "platform/macos_version.h"

namespace brivel::domain_routing {

inline constexpr std::string_view kRoutingFolder = "/Library/Application Support/Brivel Routing";
inline constexpr std::string_view kRoutingPlist = "/Library/LaunchDaemons/local.brivel.domain-routing.plist";
inline constexpr std::string_view kRoutingLabel = "local.brivel.domain-routing";
inline constexpr std::string_view kRoutingLaunchdTarget = "system/local.brivel.domain-routing";
using platform::kSystemVersionPlist;

inline constexpr std::string_view kEnabledFile = "enabled.json";
inline constexpr std::string_view kOwnerFile = "owner.json";
inline constexpr std::string_view kOperationLockFile = "operation.lock";

// The macOS path of a file of the routing folder; `name` is one of our fixed names.
std::filesystem::path routing_file(std::string_view name);
// The same, mapped to the file actually opened.
std::filesystem::path routing_file_on_disk(std::string_view name);

// Checks the routing folder (root-owned, not writable by group or others) or creates it with 0755.
Result<void> ensure_routing_folder();

// Held while one change of the routing service runs; released when destroyed.
class RoutingOperationLock {
 public:
  explicit RoutingOperationLock(int fd) : fd_(fd) {}
  RoutingOperationLock(RoutingOperationLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  RoutingOperationLock& operator=(RoutingOperationLock&&) = delete;
  RoutingOperationLock(const RoutingOperationLock&) = delete;
  RoutingOperationLock& operator=(const RoutingOperationLock&) = delete;
  ~RoutingOperationLock();

 private:
  int fd_;
};

// Exclusive and never waited for: a second change fails at once.
Result<RoutingOperationLock> lock_routing_operation();

// Success when no owner is recorded or it is `uid`.
Result<void> check_routing_owner(std::uint32_t uid);
bool routing_owner_recorded();

// "enabled.json" when it holds a boolean; otherwise whether the property list is installed.
bool read_routing_enabled();
bool routing_plist_exists();

// macOS 26 or newer, from SystemVersion.plist; any failure counts as no.
bool supports_domain_routing();
using platform::major_version;

// `path` is an actual (mapped) path. A missing file is success.
Result<void> remove_file_if_exists(const std::filesystem::path& path);

}  // namespace brivel::domain_routing
