#pragma once
// FakeClock: a Clock that moves only when the test says so. Both clocks advance together; the wall
// clock can also jump on its own (a changed system time), the monotonic one never goes back.
// Thread-safe.
#include <mutex>

#include "platform/clock.h"

namespace brivel::platform {

class FakeClock final : public Clock {
 public:
  // Starts at an arbitrary monotonic instant and at 2026-01-01 00:00:00 UTC on the wall.
  FakeClock()
      : monotonic_(std::chrono::hours(1000)), wall_(std::chrono::seconds(1'767'225'600)) {}

  std::chrono::steady_clock::time_point monotonic_now() const override {
    std::lock_guard lock(mutex_);
    return monotonic_;
  }
  std::chrono::system_clock::time_point wall_now() const override {
    std::lock_guard lock(mutex_);
    return wall_;
  }

  // Requires: `step` is not negative.
  void advance(std::chrono::steady_clock::duration step) {
    std::lock_guard lock(mutex_);
    monotonic_ += step;
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(step);
  }
  void set_wall(std::chrono::system_clock::time_point wall) {
    std::lock_guard lock(mutex_);
    wall_ = wall;
  }

 private:
  mutable std::mutex mutex_;
  std::chrono::steady_clock::time_point monotonic_;
  std::chrono::system_clock::time_point wall_;
};

}  // namespace brivel::platform
