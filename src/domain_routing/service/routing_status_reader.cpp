/*
 * Reads the daemon's published files and turns whatever is found into a usable answer, and appends
 * repair notices under a file lock. A status passes the checks for the system version, the
 * service's plist, the file's form and its age in that order, and the first one that fails picks
 * the message. The wait polls this same reader until a newer confirmation appears. Wall time dates
 * the records, while monotonic time bounds the waits.
 */
#include "domain_routing/service/routing_status_reader.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <thread>

#include <chrono>
#include <cstdio>
#include <limits>

#include <fmt/core.h>

#include "control/operation_context.h"
#include "core/product.h"
#include "domain_routing/routing_folder.h"
#include "domain_routing/service/routing_journal.h"
#include "operation/operation_reports.h"
#include "platform/files.h"
#include "platform/sysroot_files.h"

namespace brivel::domain_routing::service {
namespace {

std::optional<std::uint64_t> now_unix_millis(const platform::Clock& clock) {
  const auto since_epoch = clock.wall_now().time_since_epoch();
  // Tested before the cast, because a negative count would turn into a huge unsigned number.
  if (since_epoch.count() < 0) return std::nullopt;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

}  // namespace

settings::Status not_ready_status(std::string message) {
  settings::Status status;
  status.message = std::move(message);
  return status;
}

std::optional<std::uint64_t> now_unix_seconds(const platform::Clock& clock) {
  std::optional<std::uint64_t> millis = now_unix_millis(clock);
  if (!millis) return std::nullopt;
  // Rounds down: 1999 ms is second 1.
  return *millis / 1000;
}

settings::Status read_routing_status(const platform::Clock& clock) {
  if (!supports_domain_routing()) return not_ready_status("Доменные правила требуют macOS 26 или новее");
  if (!routing_plist_exists()) {
    // Without the plist, the files left behind tell the cases apart: still enabled means an
    // unfinished installation, a recorded owner alone means switched off, neither means not
    // installed. The enabled test comes first because an owner may be recorded in that case too.
    if (read_routing_enabled()) return not_ready_status("Установка доменных правил не завершена — восстановите службу");
    if (routing_owner_recorded()) return not_ready_status("Доменная маршрутизация отключена");
    return not_ready_status("Доменная маршрутизация не установлена");
  }
  Result<std::string> bytes = platform::read_regular_file(routing_file_on_disk(kStatusFile));
  // A read error and a parse error both end in the same message below; the cause is not passed on.
  Result<settings::Status> status =
      bytes ? settings::parse_routing_status(*bytes) : Result<settings::Status>(fail(bytes.error()));
  if (!status) return not_ready_status("Доменная маршрутизация не установлена");

  if (std::optional<std::uint64_t> now = now_unix_seconds(clock)) {
    // A status from the future gets age 0, since the unsigned subtraction would wrap. With the
    // limit of 20, an age of 20 s still passes and 21 s is stale. Without a usable clock the age
    // is not checked.
    const std::uint64_t age = *now > status->updated_at ? *now - status->updated_at : 0;
    if (age > kStatusMaxAgeSeconds) {
      // Drops what would suggest a working daemon. The version, the mode and the public-zones flag
      // stay as last written.
      status->ready = false;
      status->repairing_rules = false;
      status->cisco_login.reset();
      status->message = "Доменная маршрутизация не отвечает";
    }
  }
  return std::move(*status);
}

// Does not look at the age; a status from read_routing_status has already lost its ready flag if
// it was stale.
bool status_is_current(const settings::Status& status) { return status.ready && status.version == kVersion; }

StatusReadiness status_readiness(const settings::Status& status, const platform::Clock& clock) {
  std::optional<std::uint64_t> now = now_unix_seconds(clock);
  // The comparison with updated_at must stand before the subtraction, which would otherwise wrap.
  // Unlike the reader, this treats a status from the future as unknown.
  if (!now || *now < status.updated_at || !status.ready || status.version != kVersion ||
      *now - status.updated_at > kStatusMaxAgeSeconds) {
    return StatusReadiness::Unknown;
  }
  return status.public_zones_active ? StatusReadiness::Ready : StatusReadiness::NotReady;
}

Result<void> wait_direct_zones_confirmed(const platform::Clock& clock) {
  // Without a usable clock the start is 0, and a status with any later time counts.
  const std::uint64_t start = now_unix_seconds(clock).value_or(0);
  const auto deadline = control::MonotonicClock::now() + std::chrono::seconds(55);
  for (;;) {
    if (Result<void> checked = control::check_operation(); !checked) return checked;
    const settings::Status status = read_routing_status(clock);
    // Times are whole seconds, so a status from the starting second may have been written before
    // the call; only a strictly later one confirms.
    if (status.ready && status.version == kVersion && status.public_zones_active && status.updated_at > start) {
      return {};
    }
    // Tested after the read, so a status is examined at least once and the error can quote the
    // latest message.
    if (control::MonotonicClock::now() >= deadline) {
      return fail(fmt::format("Доменные правила не подтвердили прямые зоны: {}", status.message));
    }
    if (Result<void> slept = control::sleep_cancellable(std::chrono::milliseconds(400)); !slept) return slept;
  }
}

std::vector<settings::Notice> read_repairs() {
  Result<std::string> bytes = platform::read_regular_file(routing_file_on_disk(kRepairsFile));
  if (!bytes) return {};
  Result<std::vector<settings::Notice>> notices = settings::parse_notices(*bytes);
  if (!notices) return {};
  for (settings::Notice& notice : *notices) {
    // Ids are normally creation times in milliseconds, so the id can stand in for a missing
    // timestamp.
    if (!notice.report.timestamp) notice.report.timestamp = notice.id;
  }
  return std::move(*notices);
}

namespace {

// Serialises the read-modify-write of "repairs.json" between the daemon, the installer and the
// tear-down, so that no notice is lost to a concurrent append. Held while the returned descriptor
// is open; a lock that cannot be had within 5 s is given up and the append goes ahead unlocked.
platform::UniqueFd lock_repairs() {
  const std::filesystem::path path = routing_file_on_disk(kRepairsLockFile);
  // O_NOFOLLOW refuses a symbolic link in the lock's place, and O_NONBLOCK keeps the open from
  // hanging on a pipe.
  Result<platform::UniqueFd> opened = platform::open_path(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (!opened || !platform::require_regular_file(opened->get(), path)) return {};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Polls every 10 ms, because a blocking flock has no time limit. A busy lock or an interrupting
  // signal is retried; another error gives up at once.
  while (::flock(opened->get(), LOCK_EX | LOCK_NB) != 0) {
    if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() >= deadline) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::move(*opened);
}

}  // namespace

void append_repair(std::string title, std::string body, std::string_view details, settings::Outcome outcome,
                   const platform::Clock& clock) {
  // Must stay alive to the end of the function, so that the lock covers the read, the change and
  // the write.
  const platform::UniqueFd held = lock_repairs();
  // An unreadable or malformed history comes back empty, so the write below starts a new list.
  std::vector<settings::Notice> notices = read_repairs();
  const std::optional<std::uint64_t> now = now_unix_millis(clock);
  std::uint64_t id = now.value_or(0);
  if (!notices.empty()) {
    const std::uint64_t last = notices.back().id;
    // Ids grow even when the clock stands still or steps back: after 5000, a clock at 3000 gives
    // 5001. At the largest value the id repeats instead of wrapping to 0.
    const std::uint64_t after = last == std::numeric_limits<std::uint64_t>::max() ? last : last + 1;
    id = std::max(id, after);
  }
  settings::OperationReport report = operation::new_operation_report(title, body, details, outcome);
  report.timestamp = now;
  notices.push_back(settings::Notice{id, std::move(report)});
  // Drops the oldest from the front: 25 notices lose one.
  if (notices.size() > kMaxRepairs) notices.erase(notices.begin(), notices.end() - kMaxRepairs);

  // Mode 0644 lets processes of other users read the history.
  Result<void> written =
      write_journal(routing_file_on_disk(kRepairsFile), settings::serialize_notices(notices), 0644);
  if (!written) {
    const std::string line = fmt::format("{}. {}. Ошибка записи истории: {}\n", title, body, written.error().chain());
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
}

}  // namespace brivel::domain_routing::service
