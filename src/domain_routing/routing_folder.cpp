/*
 * Maps the routing folder's files to the paths actually opened and answers the installation
 * questions other parts ask: who owns the service, whether it is enabled and whether this Mac
 * supports it. It also hands out the lock that keeps two routing changes from running at once. The
 * lock and the owner check report their failures as errors, while the yes-or-no questions turn a
 * failure into an answer.
 */
#include "domain_routing/routing_folder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "core/json.h"
#include "platform/files.h"
#include "platform/system_path.h"
#include "platform/sysroot_files.h"

namespace brivel::domain_routing {

std::filesystem::path routing_file(std::string_view name) {
  return std::filesystem::path(kRoutingFolder) / std::filesystem::path(name);
}

std::filesystem::path routing_file_on_disk(std::string_view name) {
  return platform::system_path(routing_file(name));
}

Result<void> ensure_routing_folder() {
  return platform::ensure_root_directory(platform::system_path(std::filesystem::path(kRoutingFolder)), 0755);
}

// Closing the descriptor also drops the flock. A moved-from lock holds -1 and closes nothing.
RoutingOperationLock::~RoutingOperationLock() {
  if (fd_ >= 0) close(fd_);
}

Result<RoutingOperationLock> lock_routing_operation() {
  const std::filesystem::path path = routing_file_on_disk(kOperationLockFile);
  // Non-blocking, so a pipe put in its place cannot hold the open up.
  Result<platform::UniqueFd> opened =
      platform::open_path(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (!opened) return fail(opened.error());
  if (Result<void> regular = platform::require_regular_file(opened->get(), path); !regular) {
    return fail(regular.error());
  }
  const int fd = opened->get();
  // The lock object takes the descriptor over before the flock is tried, so each failure below
  // closes it on return.
  RoutingOperationLock lock(fd);
  opened->release();
  int rc;
  do {
    // A signal can interrupt the call, which is simply repeated. LOCK_NB makes a lock held
    // elsewhere show up as EWOULDBLOCK at once, which gets its own message for the user.
    rc = flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno == EWOULDBLOCK) {
      return fail("Другая операция уже меняет доменные правила. Дождитесь её завершения.");
    }
    return fail(Error::last_system());
  }
  return lock;
}

Result<void> remove_file_if_exists(const std::filesystem::path& path) {
  Result<void> removed = platform::remove_file(path);
  if (removed || removed.error().is_not_found()) return {};
  return removed;
}

namespace {

// An error while looking counts as absent.
bool path_exists(const std::filesystem::path& path) {
  Result<bool> exists = platform::path_exists(path);
  return exists && *exists;
}

}  // namespace

Result<void> check_routing_owner(std::uint32_t uid) {
  Result<std::string> bytes = platform::read_regular_file(routing_file_on_disk(kOwnerFile));
  if (!bytes) {
    // Only an absent file means no owner. One that can't be read or parsed is an error, so a
    // damaged record never lets another user through.
    if (bytes.error().is_not_found()) return {};
    return fail(bytes.error());
  }
  // One JSON unsigned 32-bit number, white space around it allowed.
  Result<std::uint32_t> owner = json::read_record<std::uint32_t>(*bytes);
  if (!owner) return fail(owner.error());
  if (*owner != uid) return fail("Доменной маршрутизацией управляет другой пользователь Mac");
  return {};
}

bool routing_owner_recorded() { return path_exists(routing_file_on_disk(kOwnerFile)); }

bool routing_plist_exists() { return path_exists(platform::system_path(std::filesystem::path(kRoutingPlist))); }

// Anything but a plain JSON boolean falls through to the property list. With the list installed,
// false gives false, but the string "false" gives true.
bool read_routing_enabled() {
  if (Result<std::string> bytes = platform::read_regular_file(routing_file_on_disk(kEnabledFile))) {
    if (Result<json::Value> value = json::parse(*bytes)) {
      if (std::optional<bool> enabled = value->as_bool()) return *enabled;
    }
  }
  return routing_plist_exists();
}

bool supports_domain_routing() {
  const std::optional<std::uint64_t> major = platform::macos_major_version();
  // Version 26 passes and 25 doesn't; an unknown version gives false.
  return major && *major > 25;
}

}  // namespace brivel::domain_routing
