/*
 * Checks the context rules against the real clock and real threads: which error wins, how soon a
 * sleep ends, what a nested context inherits and when a guard restores. Lower time bounds are
 * exact, while upper ones are loose so that a slow machine does not fail them. Each test leaves
 * the thread's slot as it found it because its guards end with their scopes, and later tests count
 * on that.
 */
#include "control/operation_context.h"

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

namespace brivel::control {
namespace {

using namespace std::chrono_literals;

std::string error_text(const Result<void>& result) { return result ? "ok" : result.error().chain(); }

// Cancelled before it is entered, so the first check under it fails without any waiting or second
// thread.
OperationContext cancelled_context() {
  OperationContext context;
  context.cancel = std::make_shared<CancelToken>();
  context.cancel->cancel();
  return context;
}

TEST(OperationContext, EmptyContextNeverStops) {
  EXPECT_EQ(error_text(check_operation()), "ok");
  const auto start = MonotonicClock::now();
  EXPECT_EQ(error_text(sleep_cancellable(300ms)), "ok");
  // Exact, because `start` is read before the sleep computes its own end and the sleep returns
  // success only once that end is reached.
  EXPECT_GE(MonotonicClock::now() - start, 300ms);
}

TEST(OperationContext, ChecksCancellationBeforeTheDeadline) {
  const struct {
    const char* name;
    bool cancelled;
    // Offset from the moment the case runs; absent leaves the context without a deadline.
    std::optional<MonotonicClock::duration> deadline_in;
    const char* expected;
  } cases[] = {
      {"deadline equal to now", false, 0s, kDeadlineText},
      {"deadline passed", false, -1s, kDeadlineText},
      {"deadline ahead", false, 60s, "ok"},
      {"cancelled and past its deadline", true, -1s, kCancelledText},
      {"cancelled without deadline", true, std::nullopt, kCancelledText},
  };
  for (const auto& c : cases) {
    OperationContext context = c.cancelled ? cancelled_context() : OperationContext{};
    // Computed just before the check. With 0s the later clock reading is equal or greater, and
    // both count as reached.
    if (c.deadline_in) context.deadline = MonotonicClock::now() + *c.deadline_in;
    OperationContextGuard guard = enter_operation_context(context);
    EXPECT_EQ(error_text(check_operation()), c.expected) << c.name;
    // Checking changes nothing: the same answer again.
    EXPECT_EQ(error_text(check_operation()), c.expected) << c.name;
  }
  EXPECT_EQ(error_text(check_operation()), "ok");
}

TEST(OperationContext, ZeroSleepIsOneCheck) {
  EXPECT_EQ(error_text(sleep_cancellable(0s)), "ok");
  OperationContextGuard guard = enter_operation_context(cancelled_context());
  const auto start = MonotonicClock::now();
  // A zero duration skips the slicing loop, so the closing check is what finds the cancelled
  // token.
  EXPECT_EQ(error_text(sleep_cancellable(0s)), kCancelledText);
  EXPECT_LT(MonotonicClock::now() - start, 1s);
}

TEST(OperationContext, CancelEndsASleepSoon) {
  OperationContext context;
  context.cancel = std::make_shared<CancelToken>();
  OperationContextGuard guard = enter_operation_context(context);
  // The context slot is thread-local, so the new thread is given the shared token itself.
  std::thread canceller([token = context.cancel] {
    std::this_thread::sleep_for(100ms);
    token->cancel();
  });
  const auto start = MonotonicClock::now();
  EXPECT_EQ(error_text(sleep_cancellable(5s)), kCancelledText);
  // Slices are 40 ms; the bound is generous for slow sanitizer builds.
  EXPECT_LT(MonotonicClock::now() - start, 2s);
  // EXPECT failures do not leave the test, so the join is reached even then; destroying a joinable
  // thread would terminate the program.
  canceller.join();
}

TEST(OperationContext, SleepReportsADeadlineReachedDuringItsLastSlice) {
  // The deadline falls no later than the sleep's own end, so only the closing check can see it.
  OperationContextGuard guard = enter_operation_context(fresh_operation_context(30ms));
  EXPECT_EQ(error_text(sleep_cancellable(30ms)), kDeadlineText);
}

TEST(OperationContext, DeadlineEndsASleepEarly) {
  OperationContextGuard guard = enter_operation_context(fresh_operation_context(100ms));
  const auto start = MonotonicClock::now();
  // Checks fall at roughly 0, 40, 80 and 120 ms; the last of these is the first past the 100 ms
  // deadline.
  EXPECT_EQ(error_text(sleep_cancellable(5s)), kDeadlineText);
  EXPECT_LT(MonotonicClock::now() - start, 2s);
}

TEST(OperationContext, NestedContextNeverOutlivesItsParent) {
  // The clock reading inside nested_operation_context cannot be seen, so the deadline is bracketed
  // by readings taken before and after the call.
  const auto within = [](MonotonicClock::time_point value, MonotonicClock::time_point low,
                         MonotonicClock::time_point high) { return value >= low && value <= high; };
  {
    const auto before = MonotonicClock::now();
    OperationContext nested = nested_operation_context(60s);
    EXPECT_TRUE(within(*nested.deadline, before + 60s, MonotonicClock::now() + 60s)) << "no outer deadline";
    EXPECT_EQ(nested.cancel, nullptr);
  }
  // Either side of the 60 s asked for below: with 10 s the outer deadline is the earlier one, with
  // 100 s the nested one is.
  for (const auto outer_left : {10s, 100s}) {
    OperationContext outer = fresh_operation_context(outer_left, 2s);
    outer.cancel = std::make_shared<CancelToken>();
    OperationContextGuard guard = enter_operation_context(outer);
    const auto before = MonotonicClock::now();
    OperationContext nested = nested_operation_context(60s);
    const auto after = MonotonicClock::now();
    if (outer_left == 10s) {
      EXPECT_EQ(nested.deadline, outer.deadline);
    } else {
      EXPECT_TRUE(within(*nested.deadline, before + 60s, after + 60s));
    }
    EXPECT_EQ(nested.cancel, outer.cancel);
    EXPECT_EQ(nested.tool_limit, MonotonicClock::duration(2s));
    EXPECT_EQ(nested_operation_context(60s, 1s).tool_limit, MonotonicClock::duration(1s));
    // An explicit nullopt lifts the outer 2 s cap, whereas the overload without this argument
    // inherits it.
    EXPECT_EQ(nested_operation_context(60s, std::nullopt).tool_limit, std::nullopt);
  }
  OperationContext fresh = fresh_operation_context(5s);
  EXPECT_EQ(fresh.cancel, nullptr);
  EXPECT_EQ(fresh.tool_limit, std::nullopt);
}

// Returns early while its guard is alive, giving the test below an error path on which the outer
// context must come back.
Result<void> step_that_fails_inside(OperationContext context) {
  OperationContextGuard guard = enter_operation_context(std::move(context));
  if (Result<void> checked = check_operation(); !checked) return checked;
  return {};
}

TEST(OperationContext, GuardRestoresTheOuterContextOnEveryPath) {
  OperationContextGuard outer = enter_operation_context(fresh_operation_context(60s));
  EXPECT_EQ(error_text(step_that_fails_inside(cancelled_context())), kCancelledText);
  EXPECT_EQ(error_text(check_operation()), "ok");
  try {
    OperationContextGuard inner = enter_operation_context(cancelled_context());
    throw std::runtime_error("unwinding");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(error_text(check_operation()), "ok");
  {
    OperationContextGuard inner = enter_operation_context(fresh_operation_context(-1s));
    // `moved` ends first and restores the outer context; `inner`, emptied by the move, then does
    // nothing. A second restore would overwrite the slot with a moved-from context.
    OperationContextGuard moved = std::move(inner);
    EXPECT_EQ(error_text(check_operation()), kDeadlineText);
  }
  EXPECT_EQ(error_text(check_operation()), "ok");
}

TEST(OperationContext, ReleasesTheTokenWhenRestored) {
  auto token = std::make_shared<CancelToken>();
  {
    OperationContextGuard guard = enter_operation_context(OperationContext{token, {}, {}});
    // The test holds one share and the thread's slot another. Restoring assigns over the slot,
    // which drops its share and brings the count back to 1.
    EXPECT_GT(token.use_count(), 1);
  }
  EXPECT_EQ(token.use_count(), 1);
}

// Two promises fix the order: the worker enters its copy, this thread cancels, and only then does
// the worker check. The result therefore depends on the shared token and not on timing.
TEST(OperationContext, CopyOnAnotherThreadIsCancelledTogether) {
  OperationContext context;
  context.cancel = std::make_shared<CancelToken>();
  OperationContextGuard guard = enter_operation_context(context);

  std::promise<void> entered;
  std::promise<void> cancelled;
  // The capture is evaluated here, on the launching thread. Inside the body the same call would
  // read the worker's own, still empty slot.
  auto worker = std::async(std::launch::async, [copy = current_operation_context(), &entered,
                                                 cancelled_seen = cancelled.get_future()]() mutable {
    std::string inside;
    {
      OperationContextGuard worker_guard = enter_operation_context(std::move(copy));
      entered.set_value();
      cancelled_seen.wait();
      inside = error_text(check_operation());
    }
    // Read after worker_guard has ended, so it shows the empty context the worker thread started
    // with.
    const OperationContext after = current_operation_context();
    const bool empty = after.cancel == nullptr && !after.deadline && !after.tool_limit;
    return std::make_pair(inside, empty);
  });
  entered.get_future().wait();
  context.cancel->cancel();
  cancelled.set_value();
  const auto [inside, empty_after] = worker.get();
  EXPECT_EQ(inside, kCancelledText);
  EXPECT_TRUE(empty_after);
  EXPECT_EQ(error_text(check_operation()), kCancelledText);
}

}  // namespace
}  // namespace brivel::control
