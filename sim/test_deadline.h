#pragma once
// The one place tests scale their deadlines for the sanitizers. A deadline only bounds a wait that
// polls for its condition, so a generous one costs nothing when the condition comes in time; under
// AddressSanitizer on a loaded two-core machine a program start can take several times as long.
#include <chrono>

namespace brivel::sim {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr int kSanitizerSlowdown = 4;
#else
inline constexpr int kSanitizerSlowdown = 1;
#endif

template <class Rep, class Period>
constexpr std::chrono::duration<Rep, Period> scaled(std::chrono::duration<Rep, Period> limit) {
  return limit * kSanitizerSlowdown;
}

}  // namespace brivel::sim
