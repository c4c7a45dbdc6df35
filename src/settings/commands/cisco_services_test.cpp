/*
 * Exercises the service listing against a simulated system, with the job run on the calling
 * thread. The fixture records each notice in order, so the tests can check the reply together with
 * the start and finish pair. Failures are injected at different depths: in the tool, in the
 * runner's result, and as an exception from the runner.
 */
#include "settings/commands/cisco_services.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "control/tool_runner.h"
#include "sim/fixture.h"
#include "sim/scenarios.h"

namespace brivel::desktop {
namespace {

using settings::CommandError;

// The pool of a test: runs the job on the calling thread.
Result<ServicesResult> run_here(std::function<ServicesResult()> job) { return job(); }

class ListServicesTest : public testing::Test {
 protected:
  std::expected<std::string, CommandError> list(const BlockingRunner& pool = run_here) {
    // The notice arrives as a view, so it is stored as a string of its own.
    return handle_list_services([this](std::string_view notice) { notices.emplace_back(notice); }, pool);
  }

  sim::SysrootFixture mac_;
  std::vector<std::string> notices;
};

TEST_F(ListServicesTest, OnlyCiscoConnectionsAreListedInTheToolsOrder) {
  // The WireGuard entry goes first and must be filtered out. The second Cisco entry is a copy of
  // the first with another id and name, so it keeps the subtype that gets it listed.
  mac_.change([](sim::World& w) {
    sim::VpnService wireguard;
    wireguard.id = "0B5B7C8E-6A2D-4E3F-9C1D-2A3B4C5D6E7F";
    wireguard.name = "Home WireGuard";
    wireguard.subtype = "com.wireguard.macos";
    w.vpn_services.push_back(wireguard);
    sim::add_cisco_disconnected(w);
    sim::VpnService second = w.vpn_services.back();
    second.id = "9F8E7D6C-5B4A-4392-8170-6F5E4D3C2B1A";
    second.name = "Corp Backup";
    w.vpn_services.push_back(second);
  });
  auto reply = list();
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(*reply, R"([{"id":")" + std::string(sim::kCiscoServiceId) + R"(","name":")" +
                        std::string(sim::kCiscoServiceName) +
                        R"("},{"id":"9F8E7D6C-5B4A-4392-8170-6F5E4D3C2B1A","name":"Corp Backup"}])");
  EXPECT_EQ(notices, (std::vector<std::string>{"services-started", "services-finished"}));
}

TEST_F(ListServicesTest, NoConnectionIsAnEmptyList) {
  EXPECT_EQ(list(), "[]");
  // Without an action sink the listing still answers.
  EXPECT_EQ(handle_list_services({}, run_here), "[]");
}

TEST_F(ListServicesTest, FailuresRejectWithTheOutermostSentenceAfterBothNotices) {
  mac_.change([](sim::World& w) { w.failures.push_back(sim::Failure{"/usr/sbin/scutil", 1, "scutil: busy"}); });
  EXPECT_EQ(list().error(), (CommandError{"/usr/sbin/scutil (exit status: 1): scutil: busy", std::nullopt}));
  EXPECT_EQ(notices, (std::vector<std::string>{"services-started", "services-finished"}));

  // Notices add up over calls within a test, so the first pair is dropped before the next is
  // checked.
  notices.clear();
  // This runner ignores the job and fails by itself, which exercises the outer error layer rather
  // than the tool's.
  const BlockingRunner aborted = [](std::function<ServicesResult()>) -> Result<ServicesResult> {
    return fail("task 7 panicked");
  };
  EXPECT_EQ(list(aborted).error(), (CommandError{"task 7 panicked", std::nullopt}));
  EXPECT_EQ(notices, (std::vector<std::string>{"services-started", "services-finished"}));
}

// The exception must reach the caller unchanged, while the unwinding still sends the finish
// notice.
TEST_F(ListServicesTest, AJobThatThrowsStillSendsTheFinishNotice) {
  const BlockingRunner throwing = [](std::function<ServicesResult()>) -> Result<ServicesResult> {
    throw std::runtime_error("job broke");
  };
  EXPECT_THROW(list(throwing), std::runtime_error);
  EXPECT_EQ(notices, (std::vector<std::string>{"services-started", "services-finished"}));
}

// The runner's own limit is the only bound: 12 s, and its time-out text reaches the page.
TEST_F(ListServicesTest, TheToolGetsTwelveSecondsAndItsTimeoutIsReported) {
  // Replaces the simulated tool to see the exact program, arguments and limit, and answers with a
  // time-out at once, so the test does not wait twelve seconds.
  struct TimingOut final : control::ToolRunner {
    Result<control::ToolOutput> run(std::string_view program, const std::vector<std::string>& args,
                                    std::chrono::seconds limit) override {
      EXPECT_EQ(program, "/usr/sbin/scutil");
      EXPECT_EQ(args, (std::vector<std::string>{"--nc", "list"}));
      EXPECT_EQ(limit, std::chrono::seconds(12));
      return fail("Истекло время ожидания /usr/sbin/scutil");
    }
  } runner;
  // Declared after the runner it refers to, so it is destroyed first and never outlives it.
  control::ScopedToolRunner installed(runner);
  EXPECT_EQ(list().error(), (CommandError{"Истекло время ожидания /usr/sbin/scutil", std::nullopt}));
}

}  // namespace
}  // namespace brivel::desktop
