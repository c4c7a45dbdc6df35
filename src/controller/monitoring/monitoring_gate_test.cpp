/*
 * Exercises the switch that starts and stops monitors. wait_active blocks while the gate is off
 * and hands out a shared StopFlag while it is on; set_active(false) cancels that flag, which ends
 * timed waits and cancellable work running under it. Several tests use a second thread as the
 * monitor, with sleeps or an atomic to let it get going before the gate is switched. Limits of 1s
 * and 5s against waits of 60s tell an early wake-up from an expired one.
 */
#include "controller/monitoring/monitoring_gate.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "control/operation_context.h"

namespace brivel::controller::monitoring {
namespace {

using namespace std::chrono_literals;

TEST(MonitoringGate, OnHandsOutOneFlagUntilSwitchedOffAndAFreshOneAfter) {
  MonitoringGate gate(true);
  StopFlag first = gate.wait_active();
  gate.set_active(true);  // on while on: the same flag, still false
  EXPECT_EQ(gate.wait_active(), first);
  EXPECT_FALSE(first->is_cancelled());

  gate.set_active(false);
  EXPECT_TRUE(first->is_cancelled());
  EXPECT_FALSE(gate.active());
  gate.set_active(false);  // off while off changes nothing
  EXPECT_FALSE(gate.active());

  gate.set_active(true);
  StopFlag second = gate.wait_active();
  EXPECT_NE(second, first);
  EXPECT_FALSE(second->is_cancelled());
  EXPECT_TRUE(first->is_cancelled());  // a flag is never reset
}

TEST(MonitoringGate, AMonitorBlocksWhileOffAndRunsOnceSwitchedOn) {
  MonitoringGate gate(false);
  // launch::async forces a real thread; a deferred task would make wait_for report deferred
  // instead of timeout. The future is declared after the gate, so it is destroyed first and its
  // destructor joins the thread while the gate still exists.
  std::future<StopFlag> waiting = std::async(std::launch::async, [&gate] { return gate.wait_active(); });
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  gate.set_active(true);
  // Must be an ASSERT: the get() below would block for as long as the gate stayed shut.
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(waiting.get()->is_cancelled());
}

TEST(MonitoringGate, TimedWaitEndsAtItsDurationOrAtOnceOnASetFlag) {
  MonitoringGate gate(true);
  StopFlag flag = gate.wait_active();
  auto timed = [&](std::chrono::milliseconds duration) {
    const auto start = std::chrono::steady_clock::now();
    gate.wait_timeout(flag, duration);
    return std::chrono::steady_clock::now() - start;
  };
  EXPECT_LT(timed(0ms), 1s);
  EXPECT_GE(timed(150ms), 150ms);
  // Switching on again (a broadcast-free no-op) does not end a running wait early.
  std::future<std::chrono::steady_clock::duration> running =
      std::async(std::launch::async, [&] { return timed(300ms); });
  // Gives the 300ms wait time to begin, so the repeated switch-on lands in the middle of it.
  std::this_thread::sleep_for(50ms);
  gate.set_active(true);
  EXPECT_GE(running.get(), 300ms);
  gate.set_active(false);
  // The flag is cancelled before this wait begins, so even 60s has to return at once.
  EXPECT_LT(timed(60s), 1s);
}

TEST(MonitoringGate, OffAndOnAgainEndsTheOldWaitAndTheNextPassGetsTheNewFlag) {
  MonitoringGate gate(true);
  StopFlag old = gate.wait_active();
  std::future<void> waiting = std::async(std::launch::async, [&] { gate.wait_timeout(old, 60s); });
  std::this_thread::sleep_for(50ms);
  gate.set_active(false);
  gate.set_active(true);
  EXPECT_EQ(waiting.wait_for(5s), std::future_status::ready);
  // The flag cancelled by the switch-off is not handed out again, so the next pass does not start
  // already cancelled.
  EXPECT_NE(gate.wait_active(), old);
}

// A monitor's pass runs under its flag; switching the gate off cancels what it is doing.
TEST(MonitoringGate, SwitchingOffCancelsTheMonitorsRunningOperation) {
  MonitoringGate gate(true);
  // Set only after the operation context is entered, so the switch-off below cannot come before
  // the pass holds its flag.
  std::atomic<bool> started{false};
  std::future<Result<void>> pass = std::async(std::launch::async, [&] {
    StopFlag flag = gate.wait_active();
    control::OperationContextGuard context = control::enter_operation_context({flag, std::nullopt, std::nullopt});
    started = true;
    return control::sleep_cancellable(60s);
  });
  while (!started) std::this_thread::sleep_for(5ms);
  gate.set_active(false);
  ASSERT_EQ(pass.wait_for(5s), std::future_status::ready);
  Result<void> result = pass.get();
  // Stops here on an unexpected success, since reading error() makes sense only for a failed
  // result.
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().chain(), "Операция отменена");
}

}  // namespace
}  // namespace brivel::controller::monitoring
