#pragma once
// "engine-process.json": the engine the routing daemon runs, named by its process id, the boot and
// its start identity. The engine runs in a process group of its own, so a daemon killed outright
// (SIGKILL, a crash) leaves it running, holding utun89; launchd ends only the job's own group. The
// next daemon, holding the service lock, ends that engine before its first pass. A process whose
// identity does not match the record is never signalled. Root-only (0600). The supervisor writes it
// on the evaluation thread; the daemon reads it once at start-up.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace brivel::domain_routing::engine {

inline constexpr std::string_view kEngineProcessFile = "engine-process.json";

// The record: one JSON object with exactly these keys.
struct EngineProcess {
  std::int32_t pid = 0;
  std::string boot;
  std::string start;

  bool operator==(const EngineProcess&) const = default;
};
Result<EngineProcess> parse_engine_process(std::string_view text);
std::string serialize_engine_process(const EngineProcess& record);

// Records the engine just started (atomically, durably). Without a boot or start identity to tell
// it apart from a later process of the same id there is nothing worth recording.
Result<void> record_engine_process(pid_t pid);

// Removes the record unless it names another process than `pid`.
Result<void> forget_engine_process(pid_t pid);

// Only with the service lock held, before the first pass: a recorded engine that still runs (same
// boot, same start) is ended as the supervisor ends its own (SIGTERM, 2 s, SIGKILL); then the
// record goes. A record that is not a regular file, too big or not one, or whose process has ended
// or whose id was given again, is only removed.
Result<void> stop_previous_engine();

}  // namespace brivel::domain_routing::engine
