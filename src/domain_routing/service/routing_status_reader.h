#pragma once
// How the application, the command line and the helper read the routing daemon's state from the
// routing folder: the effective status (a missing, foreign or stale "status.json" becomes a
// not-ready status with a clear message), the judgements on a status, the wait for the direct
// zones after a switch, and the bounded list of repair notices in "repairs.json". Readers never
// fail; appending reports a failed write only on standard error. Any thread and any process: each
// file is replaced atomically, no lock is taken.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "platform/clock.h"
#include "settings/model/routing_records.h"
#include "settings/model/routing_status.h"

namespace brivel::domain_routing::service {

inline constexpr std::string_view kStatusFile = "status.json";
inline constexpr std::string_view kRepairsFile = "repairs.json";
inline constexpr std::string_view kRepairsLockFile = "repairs.lock";
inline constexpr std::size_t kMaxRepairs = 24;
inline constexpr std::uint64_t kStatusMaxAgeSeconds = 20;

enum class StatusReadiness : std::uint8_t { NotReady = 0, Ready = 1, Unknown = 2 };

// The not-ready form: everything empty or false but the message.
settings::Status not_ready_status(std::string message);

settings::Status read_routing_status(const platform::Clock& clock = platform::real_clock());
bool status_is_current(const settings::Status& status);
StatusReadiness status_readiness(const settings::Status& status, const platform::Clock& clock = platform::real_clock());
// Waits (400 ms steps, up to 55 s, within the operation context) for a status written after the
// call began that is ready, current and has the public zones active.
Result<void> wait_direct_zones_confirmed(const platform::Clock& clock = platform::real_clock());

// Whole seconds since 1970; none for a clock before it.
std::optional<std::uint64_t> now_unix_seconds(const platform::Clock& clock = platform::real_clock());

std::vector<settings::Notice> read_repairs();
void append_repair(std::string title, std::string body, std::string_view details, settings::Outcome outcome,
                   const platform::Clock& clock = platform::real_clock());

}  // namespace brivel::domain_routing::service
