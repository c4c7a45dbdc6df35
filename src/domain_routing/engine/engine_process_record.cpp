/*
 * Keeps one small JSON record of the running engine on disk and uses it at the next start to end
 * an engine that was left behind. The supervisor's side writes the record after a start and
 * removes it after a stop. The start-up side reads it, compares the boot and start identities, and
 * signals only on a match. Where identity can't be established, the record is removed and no
 * process is touched.
 */
#include "domain_routing/engine/engine_process_record.h"

#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>

#include <fmt/core.h>

#include "core/json_record.h"
#include "domain_routing/engine/engine_child.h"
#include "domain_routing/routing_folder.h"
#include "platform/files.h"
#include "platform/process_facts.h"

namespace brivel::domain_routing::engine {

// The pointer is unnamed and only selects the overload for this type. The description is built
// once, on first use.
const auto& json_record(const EngineProcess*) {
  using namespace json;
  static const auto r = record<EngineProcess>("EngineProcess", Unknown::Reject, field("pid", &EngineProcess::pid),
                                               field("boot", &EngineProcess::boot),
                                               field("start", &EngineProcess::start));
  return r;
}

Result<EngineProcess> parse_engine_process(std::string_view text) { return json::read_record<EngineProcess>(text); }

std::string serialize_engine_process(const EngineProcess& record) { return json::write_record_compact(record); }

namespace {

// A record is a few dozen bytes; a bigger file is not one.
constexpr std::size_t kMaxRecordSize = 4096;

// The record, or nothing when there is none or it is not a record of ours.
Result<std::optional<EngineProcess>> read_engine_process() {
  Result<std::string> bytes =
      platform::read_bounded_file(routing_file_on_disk(kEngineProcessFile), kMaxRecordSize, platform::FinalLink::Refuse);
  if (!bytes) {
    // A missing file is an ordinary empty result; other read failures stay errors, so callers can
    // tell them apart.
    if (bytes.error().is_not_found()) return std::optional<EngineProcess>();
    return fail(bytes.error());
  }
  Result<EngineProcess> parsed = parse_engine_process(*bytes);
  if (!parsed) return std::optional<EngineProcess>();
  return std::optional<EngineProcess>(std::move(*parsed));
}

Result<void> remove_record() { return remove_file_if_exists(routing_file_on_disk(kEngineProcessFile)); }

}  // namespace

Result<void> record_engine_process(pid_t pid) {
  const std::optional<std::string> boot = platform::boot_identity();
  const std::optional<std::string> start = platform::process_start_identity(pid);
  // Removing is needed here, not just skipping the write: an older record would otherwise stay and
  // name an earlier process.
  if (!boot || !start) return remove_record();
  const EngineProcess record{static_cast<std::int32_t>(pid), *boot, *start};
  return platform::write_file_atomically(routing_file_on_disk(kEngineProcessFile), serialize_engine_process(record), 0600, true);
}

Result<void> forget_engine_process(pid_t pid) {
  Result<std::optional<EngineProcess>> recorded = read_engine_process();
  // Only a readable record with another pid is kept. A failed read or an unparsable file falls
  // through to removal.
  if (recorded && *recorded && (*recorded)->pid != pid) return {};
  return remove_record();
}

Result<void> stop_previous_engine() {
  // Anything unreadable under the record's name (a link, a pipe, a huge file) is only removed.
  Result<std::optional<EngineProcess>> recorded = read_engine_process();
  if (!recorded || !*recorded) return remove_record();
  const EngineProcess& engine = **recorded;
  const std::optional<std::string> boot = platform::boot_identity();
  // To kill(), 0 and negative ids mean process groups, and 1 is launchd, so neither may come from
  // a file. Ids are handed out afresh after a reboot, so a pid from another boot proves nothing.
  if (engine.pid > 1 && engine.pid != ::getpid() && boot && *boot == engine.boot) {
    // The start identity guards against a reused pid: when no handle opens, control goes straight
    // to removing the record.
    if (std::optional<platform::ProcessHandle> process = platform::ProcessHandle::open(engine.pid, engine.start)) {
      // An early return on a failed signal leaves the record in place for another attempt.
      if (Result<void> sent = process->signal(SIGTERM); !sent) return sent;
      if (!process->ended_within(kStopGrace)) {
        if (Result<void> sent = process->signal(SIGKILL); !sent) return sent;
        // Kept, so that the next start tries again.
        if (!process->ended_within(kStopGrace)) {
          return fail(fmt::format("Прежний TUN-обработчик (процесс {}) не завершился", engine.pid));
        }
      }
    }
  }
  return remove_record();
}

}  // namespace brivel::domain_routing::engine
