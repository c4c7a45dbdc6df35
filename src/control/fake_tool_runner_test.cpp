/*
 * Drives the scripted runner through run_tool and run_tool_text, as its callers do, so the context
 * check in front of the runner is exercised too. The fixture installs a new runner for each test,
 * and results are flattened to one string so that successes and failures compare alike. Delays
 * pass in real time, which is why the limits that must expire are short.
 */
#include "control/fake_tool_runner.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace brivel::control {
namespace {

using namespace std::chrono_literals;

std::string output_and_status(const Result<ToolOutput>& result) {
  if (!result) return result.error().chain();
  return result->out + "|" + describe_wait_status(result->status);
}

class FakeToolRunnerTest : public ::testing::Test {
 protected:
  FakeToolRunner tools_;
  // Declared after tools_ because it refers to it: members end in reverse order, so the
  // installation ends before the runner does.
  ScopedToolRunner installed_{tools_};
};

TEST_F(FakeToolRunnerTest, RepliesByProgramAndArgumentsInOrder) {
  tools_.reply_any("/sbin/route", FakeToolRunner::exited(0, "any"));
  tools_.reply("/sbin/route", {"get", "default"}, FakeToolRunner::exited(0, "first"));
  tools_.reply("/sbin/route", {"get", "default"}, FakeToolRunner::exited(1, "second"));
  tools_.fail_any("/usr/sbin/scutil", Error::message("broken"));

  EXPECT_EQ(output_and_status(run_tool("/sbin/route", {"get", "default"}, 3s)), "first|exit status: 0");
  EXPECT_EQ(output_and_status(run_tool("/sbin/route", {"get", "default"}, 3s)), "second|exit status: 1");
  // One reply is left for this key; take() copies the last one instead of popping it, so "second"
  // repeats.
  EXPECT_EQ(output_and_status(run_tool("/sbin/route", {"get", "default"}, 3s)), "second|exit status: 1");
  EXPECT_EQ(output_and_status(run_tool("/sbin/route", {"monitor"}, 3s)), "any|exit status: 0");
  EXPECT_EQ(output_and_status(run_tool("/usr/sbin/scutil", {"--dns"}, 3s)), "broken");
  EXPECT_EQ(output_and_status(run_tool("/usr/bin/killall", {}, 3s)),
            "Не удалось запустить /usr/bin/killall: no reply scripted for the fake tool runner");
  EXPECT_EQ(run_tool_text("/sbin/route", {"get", "default"}).error().chain(), "/sbin/route (exit status: 1): second");

  const std::vector<FakeToolRunner::Call> expected_routes = {
      {"/sbin/route", {"get", "default"}, 3s}, {"/sbin/route", {"get", "default"}, 3s},
      {"/sbin/route", {"get", "default"}, 3s}, {"/sbin/route", {"monitor"}, 3s},
      {"/sbin/route", {"get", "default"}, 12s}};
  EXPECT_EQ(tools_.calls_to("/sbin/route"), expected_routes);
  // Five route calls, one scutil and one killall: run() records a call before looking for its
  // reply, so the unscripted one counts.
  EXPECT_EQ(tools_.calls().size(), 7u);
}

TEST_F(FakeToolRunnerTest, SignalsAndDelaysBehaveLikeARealProgram) {
  tools_.reply_any("/usr/bin/killall", FakeToolRunner::killed_by(SIGABRT, true));
  EXPECT_EQ(output_and_status(run_tool("/usr/bin/killall", {}, 3s)), "|signal: 6 (SIGABRT) (core dumped)");

  tools_.reply_any("/bin/slow", FakeToolRunner::exited(0, "late"), 50ms);
  EXPECT_EQ(output_and_status(run_tool("/bin/slow", {}, 3s)), "late|exit status: 0");

  tools_.hang_any("/bin/stuck");
  // The scripted delay is duration::max(); run() clamps the end to time_point::max() instead of
  // overflowing, so the 1 s limit ends the wait.
  EXPECT_EQ(output_and_status(run_tool("/bin/stuck", {}, 1s)), "Истекло время ожидания /bin/stuck");
  {
    OperationContextGuard guard = enter_operation_context(fresh_operation_context(200ms));
    EXPECT_EQ(output_and_status(run_tool("/bin/stuck", {}, 12s)), "Истекло время операции");
  }
}

TEST_F(FakeToolRunnerTest, CancellationStopsAHangingRunAndPreventsNewOnes) {
  tools_.hang_any("/bin/stuck");
  OperationContext context;
  context.cancel = std::make_shared<CancelToken>();
  OperationContextGuard guard = enter_operation_context(context);
  std::thread canceller([token = context.cancel] {
    std::this_thread::sleep_for(100ms);
    token->cancel();
  });
  EXPECT_EQ(output_and_status(run_tool("/bin/stuck", {}, 12s)), "Операция отменена");
  canceller.join();
  EXPECT_EQ(output_and_status(run_tool("/bin/stuck", {}, 12s)), "Операция отменена");
  // The second call met the cancelled context in run_tool and never reached the runner.
  EXPECT_EQ(tools_.calls().size(), 1u);
}

}  // namespace
}  // namespace brivel::control
