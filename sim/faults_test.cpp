// Fault points: the Nth run of a program (or of any) fails, hangs or kills its caller.
#include <csignal>
#include <fstream>

#include <gtest/gtest.h>

#include "control/tool_runner.h"
#include "sim/fixture.h"
#include "sim/replay.h"
#include "sim/scenarios.h"

namespace brivel::sim {
namespace {

using namespace std::chrono_literals;

bool has_route(const World& world, std::string_view destination) {
  return std::any_of(world.routes.begin(), world.routes.end(), [&](const Route& r) { return r.destination == destination; });
}

class FaultPointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mac_.change([](World& world) { add_wifi(world); });
  }
  SysrootFixture mac_;
};

TEST_F(FaultPointTest, FailsOrHangsAtTheNthRunOnce) {
  mac_.change([](World& world) {
    // The first rule counts only runs of route. The second names no program and so counts every
    // run: three of route and then netstat, which is the fourth and hangs.
    world.faults.push_back(Fault{"/sbin/route", 2, "fail", 3, "route: boom\n", 0, ""});
    world.faults.push_back(Fault{"", 4, "hang", 1, "", 0, ""});
  });
  const std::vector<std::string> get{"-n", "get", "default"};
  // -1 stands for a run that gave no output at all, such as a timeout; it cannot be mistaken for
  // an exit status, which is 0 to 255.
  auto code = [](const Result<control::ToolOutput>& output) { return output ? WEXITSTATUS(output->status) : -1; };
  EXPECT_EQ(code(control::run_tool("/sbin/route", get, 10s)), 0);
  Result<control::ToolOutput> failed = control::run_tool("/sbin/route", get, 10s);
  ASSERT_TRUE(failed);
  EXPECT_EQ(WEXITSTATUS(failed->status), 3);
  EXPECT_EQ(failed->err, "route: boom\n");
  EXPECT_EQ(failed->out, "");
  EXPECT_EQ(code(control::run_tool("/sbin/route", get, 10s)), 0);  // a rule fires once
  // The test waits out this whole limit, hence one second instead of ten.
  Result<control::ToolOutput> hung = control::run_tool("/usr/sbin/netstat", {"-rn", "-f", "inet"}, 1s);
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().display(), "Истекло время ожидания /usr/sbin/netstat");
  // The rule fired at its second run but went on counting, so the third is included.
  EXPECT_EQ(mac_.world().faults[0].seen, 3);
}

TEST_F(FaultPointTest, CountsOnlyTheRunsOfTheNamedCaller) {
  // This process's first argument names it; no process here has the other word.
  std::ifstream cmdline("/proc/self/cmdline");
  // The arguments in this file are separated by zero bytes, so reading up to the first one gives
  // the program's own name. An empty name must stop the test, because a rule with an empty caller
  // applies to every caller.
  std::string self;
  std::getline(cmdline, self, '\0');
  ASSERT_FALSE(self.empty());
  mac_.change([&](World& world) {
    world.faults.push_back(Fault{"/sbin/route", 1, "fail", 3, "", 0, "--not-this-caller"});
    world.faults.push_back(Fault{"/sbin/route", 2, "fail", 4, "", 0, self});
  });
  std::vector<int> codes;
  for (int i = 0; i < 3; ++i) {
    Result<control::ToolOutput> output = control::run_tool("/sbin/route", {"-n", "get", "default"}, 10s);
    codes.push_back(output ? WEXITSTATUS(output->status) : -1);
  }
  // Only the rule that names this process fires, at its second run. The other does not even count
  // the runs, so its counter stays at 0.
  EXPECT_EQ(codes, (std::vector<int>{0, 4, 0}));
  EXPECT_EQ(mac_.world().faults[0].seen, 0);
  EXPECT_EQ(mac_.world().faults[1].seen, 3);
}

TEST_F(FaultPointTest, KillsTheCallerAtEachStepOfAnOperation) {
  // An operation of three runs: pin a host route, read the table, drop the scoped default route.
  const auto operation = [] {
    const std::vector<std::vector<std::string>> runs = {
        {"/sbin/route", "-n", "add", "-host", "198.51.100.7", "192.168.1.1"},
        {"/usr/sbin/netstat", "-rn", "-f", "inet"},
        {"/sbin/route", "-n", "delete", "-net", "default", "192.168.1.1", "-ifscope", "en0"}};
    for (const auto& run : runs) {
      Result<control::ToolOutput> output = control::run_tool(run[0], {run.begin() + 1, run.end()}, 10s);
      // Stops at the first failed run, so the recording below has three steps only if all three
      // succeed.
      if (!output || !output->success()) return 1;
    }
    return 0;
  };
  // The recording and every replay get this same world, so the recorded step numbers hold for each
  // replay.
  const World start = mac_.world();
  Result<std::vector<Call>> steps = record_steps(mac_, start, operation);
  ASSERT_TRUE(steps) << steps.error().chain();
  ASSERT_EQ(steps->size(), 3u);
  EXPECT_EQ((*steps)[1].program, "/usr/sbin/netstat");

  // Each step is tried twice: with the kill before the program changes the world, and after.
  for (bool after_acting : {false, true}) {
    std::vector<std::size_t> killed_at;
    replay_with_kills(
        mac_, start, *steps, operation,
        [&](std::size_t step, const Call& call, int ended) {
          // 128 plus the signal number is the shell's way of reporting a death by signal; for
          // SIGKILL that is 137.
          EXPECT_EQ(ended, 128 + SIGKILL) << call.program;
          killed_at.push_back(step);
          const World world = mac_.world();
          // The run that kills is itself recorded, so a kill at step 2 leaves two calls.
          EXPECT_EQ(world.calls.size(), step);  // nothing ran after the kill
          // The first run changes the table only when the kill comes after it acted.
          EXPECT_EQ(has_route(world, "198.51.100.7"), step > 1 || after_acting) << step;
        },
        after_acting);
    EXPECT_EQ(killed_at, (std::vector<std::size_t>{1, 2, 3}));
  }
}

TEST_F(FaultPointTest, HoldsTheNthRunWhileTheTestChangesTheWorld) {
  // The Cisco service comes up while the second status read waits: that read already sees it.
  mac_.change([](World& world) { add_cisco_disconnected(world); });
  const std::vector<std::string> status{"--nc", "status", std::string(kCiscoServiceId)};
  auto connected = [](const Result<control::ToolOutput>& output) {
    return output && output->out.starts_with("Connected");
  };
  // The hold lasts as long as this object, so it must outlive the runs below. The first scutil run
  // passes untouched; the second waits until the callback has changed the world.
  ChangeAtCall connects(mac_, "/usr/sbin/scutil", 2, [](SysrootFixture& mac) {
    mac.change([](World& world) {
      // The held read is expected to print the next status, Connected, and not Connecting.
      world.vpn_services.back().status = "Connecting";
      world.vpn_services.back().next_status = "Connected";
    });
  });
  EXPECT_FALSE(connected(control::run_tool("/usr/sbin/scutil", status, 10s)));
  EXPECT_FALSE(connects.happened());
  EXPECT_TRUE(connected(control::run_tool("/usr/sbin/scutil", status, 10s)));
  EXPECT_TRUE(connects.happened());
  EXPECT_TRUE(has_route(mac_.world(), "10.20.0.0/16"));  // the connection brought its tunnel up
  // A hold that was reached also takes its rule out of the world.
  EXPECT_TRUE(mac_.world().faults.empty());
}

TEST_F(FaultPointTest, AHoldThatIsNeverReachedIsRemoved) {
  {
    // No program runs in this block, so the fifth run never comes. Leaving the block must remove
    // the rule, or a later run in the same world could be held with nobody to release it.
    ChangeAtCall never(mac_, "/sbin/route", 5, [](SysrootFixture&) { ADD_FAILURE() << "not reached"; });
    EXPECT_EQ(mac_.world().faults.size(), 1u);
  }
  EXPECT_TRUE(mac_.world().faults.empty());
}

}  // namespace
}  // namespace brivel::sim
