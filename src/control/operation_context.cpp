/*
 * Keeps one operation context per thread and makes checks and sleeps obey it. Entering a context
 * swaps it into the slot and hands the previous one to a guard, whose destructor puts it back. The
 * fresh and nested builders only compute a context; it has no effect until it is entered.
 */
#include "control/operation_context.h"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace brivel::control {
namespace {

constexpr MonotonicClock::duration kSleepSlice = std::chrono::milliseconds(40);

// Empty on the thread's first use, released when the thread ends.
thread_local OperationContext t_current;

// Sleeps the whole slice, resuming after a signal for what was left of it.
void sleep_slice(MonotonicClock::duration slice) {
  // 40 ms becomes 0 s and 40'000'000 ns. nanosleep refuses a nanosecond part of a full second or
  // more, hence the split.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(slice).count();
  timespec request{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  timespec remaining{};
  while (nanosleep(&request, &remaining) != 0 && errno == EINTR) request = remaining;
}

}  // namespace

OperationContextGuard::~OperationContextGuard() {
  if (saved_) restore_operation_context(std::move(*saved_));
}

OperationContextGuard enter_operation_context(OperationContext context) {
  return OperationContextGuard(std::exchange(t_current, std::move(context)));
}

void restore_operation_context(OperationContext saved) { t_current = std::move(saved); }

Result<void> check_operation() {
  const OperationContext& context = t_current;
  // Tested before the deadline, so an operation both cancelled and late reports the cancellation.
  if (context.cancel && context.cancel->is_cancelled()) return fail(kCancelledText);
  if (context.deadline && MonotonicClock::now() >= *context.deadline) return fail(kDeadlineText);
  return {};
}

Result<void> sleep_cancellable(MonotonicClock::duration duration) {
  const MonotonicClock::time_point end = MonotonicClock::now() + duration;
  for (MonotonicClock::time_point now = MonotonicClock::now(); now < end; now = MonotonicClock::now()) {
    if (Result<void> checked = check_operation(); !checked) return checked;
    // The clock has moved since the loop's test, possibly past `end`; the clamp keeps the slice
    // from going negative.
    const MonotonicClock::duration remaining = std::max(end - MonotonicClock::now(), MonotonicClock::duration::zero());
    const MonotonicClock::duration slice = std::min(remaining, kSleepSlice);
    if (slice == MonotonicClock::duration::zero()) continue;
    sleep_slice(slice);
  }
  // The only check when `duration` is zero or negative, and the one that sees a cancel or deadline
  // arriving during the last slice.
  return check_operation();
}

OperationContext current_operation_context() { return t_current; }

OperationContext fresh_operation_context(MonotonicClock::duration duration,
                                         std::optional<MonotonicClock::duration> tool_limit) {
  return OperationContext{nullptr, MonotonicClock::now() + duration, tool_limit};
}

OperationContext nested_operation_context(MonotonicClock::duration duration) {
  return nested_operation_context(duration, t_current.tool_limit);
}

OperationContext nested_operation_context(MonotonicClock::duration duration,
                                          std::optional<MonotonicClock::duration> tool_limit) {
  MonotonicClock::time_point deadline = MonotonicClock::now() + duration;
  // With 10 s left outside and 60 s asked for, the nested context gets 10 s.
  if (t_current.deadline) deadline = std::min(deadline, *t_current.deadline);
  return OperationContext{t_current.cancel, deadline, tool_limit};
}

}  // namespace brivel::control
