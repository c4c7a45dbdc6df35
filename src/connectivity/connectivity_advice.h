#pragma once
// What the user is told about a connectivity result: an optional advice (title and text), the
// debounce that keeps it from flickering and from notifying too often, and the latch that reports a
// run of failures once. The debounce state and the latch belong to the application's controller and
// are touched on its thread only.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "connectivity/connectivity_probes.h"
#include "settings/model/routing_status.h"

namespace brivel::connectivity {

struct Advice {
  std::string title;
  std::string text;

  bool operator==(const Advice&) const = default;
};

// What the advice is judged by besides the probe result.
struct AdviceFacts {
  std::optional<settings::Status> status;  // the routing status as last read
  bool routing_enabled = false;
  bool session_recovery = false;           // the switch state: an earlier session is being checked
  bool through_amnezia = false;            // traffic is known to run through the AmneziaVPN tunnel
  std::chrono::system_clock::time_point now;  // the wall clock, for the status's age
};

std::optional<Advice> connectivity_advice(const ConnectivityResult& result, const AdviceFacts& facts);

using SteadyTime = std::chrono::steady_clock::time_point;

struct DebounceState {
  std::optional<Advice> current;
  std::optional<Advice> candidate;
  std::optional<SteadyTime> candidate_since;
  std::optional<SteadyTime> last_notification;
  bool notified = false;
};

inline constexpr std::chrono::seconds kAdviceSettleTime{8};
inline constexpr std::chrono::seconds kNotificationInterval{600};

struct AcceptedAdvice {
  std::optional<Advice> value;
  bool notify = false;

  bool operator==(const AcceptedAdvice&) const = default;
};

// None: no change. A new value is accepted once it has stayed the same for 8 s; a notification for a
// new problem comes at most every 600 s, and the end of a problem is announced only when its start was.
std::optional<AcceptedAdvice> debounce_network_change(DebounceState& state, const std::optional<Advice>& value,
                                                      SteadyTime now);

struct RepeatedFailureLatch {
  bool reported = false;
  std::uint8_t count = 0;
};

// True exactly once per run of watched failures (at the second); the owner clears the latch when a
// new period of checking begins.
bool note_repeated_failure(RepeatedFailureLatch& latch, bool watched_failure);

}  // namespace brivel::connectivity
