#pragma once
// Clock: the two clocks of the system behind one seam, for code whose timing is tested beyond a few
// seconds (daemon intervals, settle times, notice ages). The monotonic clock (steady_clock, which
// stops while the machine sleeps) is for waits and deadlines; the wall clock only for time stamps.
// The operation context and the tool runner read steady_clock directly: their waits are real.
// Implementations are thread-safe.
#include <chrono>

namespace brivel::platform {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point monotonic_now() const = 0;
  virtual std::chrono::system_clock::time_point wall_now() const = 0;
};

// The machine's own clocks. Lives for the whole program.
Clock& real_clock();

}  // namespace brivel::platform
