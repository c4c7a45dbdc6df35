// The run loop on the headless event loop, with a channel of plain test events: the order of the
// Ready tick and queued events, exits, the timer and the shell's own exit requests.
#include "controller/loop/run_loop.h"

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "controller/loop/controller_channel.h"
#include "controller/loop/headless_event_loop.h"
#include "tests/fake_shell/fake_shell.h"

namespace brivel::desktop::runtime {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// An event names itself and says what its pass leaves.
struct TestEvent {
  std::string name;
  Wake leaves;
};

class RunLoopTest : public ::testing::Test {
 protected:
  RunLoopTest() : channel_(new_channel<TestEvent>()), handle_(channel_.first, loop_.proxy()) {}

  // Runs the loop on this thread; the first Tick leaves `first_tick`, later ones exit.
  Result<void> run(Wake first_tick = {}) {
    RunLoopHooks hooks;
    hooks.handle_tick = [this, first_tick](Wake& wake) {
      handled_.push_back("tick");
      wake = handled_.size() == 1 ? first_tick : Wake{ExitRequest{}};
    };
    hooks.handle_next = [this](Wake& wake) {
      std::optional<TestEvent> event = channel_.second.try_take();
      if (!event) return false;
      handled_.push_back(event->name);
      wake = event->leaves;
      if (event->name == "tick") wake = ExitRequest{};
      return true;
    };
    hooks.reopen = [this] {
      handled_.push_back("reopen");
      if (on_reopen_) on_reopen_();
    };
    Handle<TestEvent> timer_handle = handle_;
    hooks.post_tick = [timer_handle] { return timer_handle.post(TestEvent{"tick", {}}); };
    // A hung loop fails the test instead of blocking it.
    std::thread watchdog([this, done = done_.get_future()]() mutable {
      if (done.wait_for(20s) == std::future_status::timeout) loop_.request_exit(99);
    });
    Result<void> result = run_event_loop(loop_, std::move(hooks));
    done_.set_value();
    watchdog.join();
    return result;
  }

  void post(std::string name, Wake leaves = {}) { ASSERT_TRUE(handle_.post(TestEvent{std::move(name), leaves})); }

  HeadlessEventLoop loop_;
  std::pair<Sender<TestEvent>, Receiver<TestEvent>> channel_;
  Handle<TestEvent> handle_;
  std::vector<std::string> handled_;
  std::function<void()> on_reopen_;
  std::promise<void> done_;
};

TEST_F(RunLoopTest, EventsPostedBeforeReadyFollowItsTickInOrder) {
  post("first");
  post("second");
  post("last", ExitRequest{});
  ASSERT_TRUE(run());
  EXPECT_EQ(handled_, (std::vector<std::string>{"tick", "first", "second", "last"}));
}

TEST_F(RunLoopTest, AnExitMidDrainDropsTheEventsStillQueued) {
  post("exit", ExitRequest{});
  post("never");
  post("nor this");
  ASSERT_TRUE(run());
  EXPECT_EQ(handled_, (std::vector<std::string>{"tick", "exit"}));
  // The receiver is gone with the loop: later posts fail, so monitors and the timer end.
  EXPECT_FALSE(handle_.post(TestEvent{"late", {}}));
}

TEST_F(RunLoopTest, APastDeadlineFiresAtOnce) {
  ASSERT_TRUE(run(Clock::now() - 1h));
  EXPECT_EQ(handled_, (std::vector<std::string>{"tick", "tick"}));
}

TEST_F(RunLoopTest, ALaterDrainLeavingNoWakeKeepsTheTimersDeadline) {
  post("sets", Clock::now() + 200ms);
  loop_.post_reopen();  // a later iteration whose drain handles one event that leaves no wake-up
  on_reopen_ = [this] { post("leaves none"); };
  ASSERT_TRUE(run());
  EXPECT_EQ(handled_, (std::vector<std::string>{"tick", "sets", "reopen", "leaves none", "tick"}));
}

TEST_F(RunLoopTest, AFutureDeadlineDoesNotFireEarly) {
  std::thread later([this] {
    std::this_thread::sleep_for(300ms);
    post("exit", ExitRequest{});
  });
  Result<void> result = run(Clock::now() + 1h);
  later.join();
  ASSERT_TRUE(result);
  EXPECT_EQ(handled_, (std::vector<std::string>{"tick", "exit"}));
}

TEST_F(RunLoopTest, TheSystemsExitWithoutACodeIsRefused) {
  loop_.post_system_exit();
  loop_.post_reopen();
  on_reopen_ = [this] { post("still running", ExitRequest{}); };
  ASSERT_TRUE(run());
  EXPECT_EQ(handled_, (std::vector<std::string>{"tick", "reopen", "still running"}));
}

TEST_F(RunLoopTest, ALoopEndingWithAnotherCodeFails) {
  loop_.post_reopen();
  on_reopen_ = [this] { loop_.request_exit(3); };
  Result<void> result = run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().chain(), "Главный цикл завершён с кодом 3");
}

// A restart after an installed update ends the loop as a quit does; the application then starts
// the installed bundle.
TEST_F(RunLoopTest, ARestartEndsTheLoopWithoutAFailure) {
  loop_.post_reopen();
  on_reopen_ = [this] { loop_.request_exit(kRestartExitCode); };
  Result<void> result = run();
  EXPECT_TRUE(result) << result.error().chain();
  EXPECT_EQ(handled_, (std::vector<std::string>{"tick", "reopen"}));
}

// The same loop on the shell seam's event loop (here its in-process fake).
TEST(RunLoopOnTheShell, StartEventsFollowTheTickAnExitDropsTheRestAndTheSystemsExitIsRefused) {
  Result<std::unique_ptr<FakeShell>> shell = FakeShell::build(AppBuilder{});
  ASSERT_TRUE(shell) << shell.error().chain();
  ShellEventLoop loop(**shell);
  auto [sender, receiver] = new_channel<TestEvent>();
  const Handle<TestEvent> handle(sender, loop.proxy());
  std::vector<std::string> handled;
  ASSERT_TRUE(handle.post(TestEvent{"first", {}}));
  (*shell)->system_exit_request();
  RunLoopHooks hooks;
  hooks.handle_tick = [&](Wake&) { handled.push_back("tick"); };
  hooks.handle_next = [&](Wake& wake) {
    std::optional<TestEvent> event = receiver.try_take();
    if (!event) return false;
    handled.push_back(event->name);
    wake = event->leaves;
    return true;
  };
  hooks.reopen = [] {};
  hooks.post_tick = [handle] { return handle.post(TestEvent{"timer", ExitRequest{}}); };
  handle.post(TestEvent{"second", Clock::now() + 50ms});
  // A hung loop fails the test instead of blocking it.
  std::promise<void> done;
  std::thread watchdog([&loop, &shell, finished = done.get_future()]() mutable {
    if (finished.wait_for(20s) == std::future_status::timeout) {
      (void)loop.proxy()->post([&shell] { (*shell)->request_exit(99); });
    }
  });
  Result<void> result = run_event_loop(loop, std::move(hooks));
  done.set_value();
  watchdog.join();
  ASSERT_TRUE(result) << result.error().chain();
  // The system's exit came after the first drain and was refused; the timer's event then exited.
  EXPECT_EQ(handled, (std::vector<std::string>{"tick", "first", "second", "timer"}));
  EXPECT_FALSE(handle.post(TestEvent{"late", {}}));
}

}  // namespace
}  // namespace brivel::desktop::runtime
