#pragma once
// The calling thread's operation context: an optional cancel token, an optional deadline on the
// monotonic clock and an optional cap on each system-program run. Every wait of the system (the tool
// runner, sleep_cancellable, long loops) consults the current thread's context itself; it is never
// passed as an argument. A step that needs a tighter bound enters a narrower context for its own
// duration; a thread doing part of the same operation installs a copy of the caller's context.
// The slot is thread-local; only the CancelToken is shared between threads (atomic).
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

#include "core/error.h"

namespace brivel::control {

// steady_clock is CLOCK_MONOTONIC: it does not advance while the machine sleeps.
using MonotonicClock = std::chrono::steady_clock;

inline constexpr char kCancelledText[] = "Операция отменена";
inline constexpr char kDeadlineText[] = "Истекло время операции";

// A flag set once by whoever cancels and never cleared. Shared by every context copied from the
// one that holds it.
class CancelToken {
 public:
  void cancel() { set_.store(true); }
  bool is_cancelled() const { return set_.load(); }

 private:
  std::atomic<bool> set_{false};
};

struct OperationContext {
  std::shared_ptr<CancelToken> cancel;                     // absent: never cancelled
  std::optional<MonotonicClock::time_point> deadline;      // absent: no deadline
  std::optional<MonotonicClock::duration> tool_limit;      // absent: no cap per program run
};

// Puts the saved context back when it ends, on every path out. Guards end in the reverse order of
// their creation. Move-only; a moved-from guard restores nothing.
class [[nodiscard]] OperationContextGuard {
 public:
  explicit OperationContextGuard(OperationContext saved) : saved_(std::move(saved)) {}
  OperationContextGuard(OperationContextGuard&& other) noexcept : saved_(std::move(other.saved_)) {
    other.saved_.reset();
  }
  OperationContextGuard& operator=(OperationContextGuard&&) = delete;
  OperationContextGuard(const OperationContextGuard&) = delete;
  OperationContextGuard& operator=(const OperationContextGuard&) = delete;
  ~OperationContextGuard();

 private:
  std::optional<OperationContext> saved_;
};

// Makes `context` the thread's current context until the guard ends.
OperationContextGuard enter_operation_context(OperationContext context);

// Makes `saved` current again, releasing the replaced context's share of its token.
void restore_operation_context(OperationContext saved);

// "Операция отменена" when the token is set, else "Истекло время операции" when the deadline is
// reached (equality counts), else success. Allocates nothing unless it fails.
Result<void> check_operation();

// Sleeps `duration` in slices of at most 40 ms, checking the context before each slice and once
// more at the end; a cancel or a passed deadline ends it within 40 ms with the check's error.
Result<void> sleep_cancellable(MonotonicClock::duration duration);

// A copy of the current context (token shared) to hand to another thread.
OperationContext current_operation_context();

// A fresh context: no token, deadline now + `duration`, the given tool limit.
OperationContext fresh_operation_context(MonotonicClock::duration duration,
                                         std::optional<MonotonicClock::duration> tool_limit = {});

// A nested context: the current token, the earlier of the current deadline and now + `duration`,
// the current tool limit unchanged.
OperationContext nested_operation_context(MonotonicClock::duration duration);
// The same with a tool limit the caller states (absent removes the cap).
OperationContext nested_operation_context(MonotonicClock::duration duration,
                                          std::optional<MonotonicClock::duration> tool_limit);

}  // namespace brivel::control
