/*
 * Checks when a failed holder poisons the value: an exception leaving the guard's scope must do
 * so, while a normal release, or a guard used wholly within someone else's unwinding, must not.
 */
#include "core/poisonable.h"

#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace brivel {
namespace {

TEST(Poisonable, AHolderThatThrowsPoisonsTheValueForEveryone) {
  Poisonable<int> value(1);
  {
    auto guard = value.lock();
    ASSERT_TRUE(guard);
    **guard = 2;
  }
  EXPECT_FALSE(value.poisoned());
  std::thread([&] {
    try {
      auto guard = value.lock();
      **guard = 3;
      // Unwinding drops the guard with one exception in flight against none when it was taken, so
      // the flag is set before the mutex is released.
      throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
  }).join();
  auto again = value.lock();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "poisoned lock: another task failed inside");
  EXPECT_TRUE(value.poisoned());
}

TEST(Poisonable, AGuardTakenWhileUnwindingPoisonsOnlyWhenItsOwnHolderFails) {
  Poisonable<int> value;
  struct Cleanup {
    Poisonable<int>& v;
    ~Cleanup() {
      auto guard = v.lock();  // taken and dropped during the same unwinding: not a failure of its holder
    }
  };
  try {
    Cleanup cleanup{value};
    // Cleanup takes and drops its guard with the count at 1 both times; 1 > 1 is false, so nothing
    // is poisoned.
    throw std::runtime_error("elsewhere");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(value.poisoned());
}

}  // namespace
}  // namespace brivel
