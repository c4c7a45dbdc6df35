/*
 * Answers the Clock interface from the standard clocks, through one shared instance that is built
 * on first use, even with several threads calling.
 */
#include "platform/clock.h"

namespace brivel::platform {
namespace {

class RealClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point monotonic_now() const override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point wall_now() const override { return std::chrono::system_clock::now(); }
};

}  // namespace

Clock& real_clock() {
  static RealClock clock;
  return clock;
}

}  // namespace brivel::platform
