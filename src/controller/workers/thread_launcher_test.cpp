// A launcher that cannot start its threads still answers every start with the worker's failed result.
#include "controller/workers/thread_launcher.h"

#include <cerrno>
#include <system_error>

#include <gtest/gtest.h>

#include "controller/workers/capturing_channel.h"

namespace brivel::controller::workers {
namespace {

// The text that start formats from the EAGAIN thrown below; 11 is the value of that errno on
// Linux.
constexpr std::string_view kNoThread =
    "Не удалось запустить поток операции: Resource temporarily unavailable (os error 11)";

TEST(ThreadWorkerLauncher, AStarterWithoutAThreadPostsAFailedResult) {
  CapturingChannel channel(1000);
  int starts = 0;
  // The fake counts the request before it throws, so starts proves that each call reached the
  // starter although no worker body runs.
  ThreadWorkerLauncher launcher(*channel.handle, [&starts](std::function<void()>) {
    ++starts;
    throw std::system_error(EAGAIN, std::generic_category());
  });
  // The generations 7 and 8 differ so that an answer carrying the wrong request's number would be
  // noticed below.
  launcher.start_mode_switch(std::make_shared<control::CancelToken>(), 7, false);
  launcher.start_connection_check(std::make_shared<control::CancelToken>(), 8);
  launcher.start_power_change(true);
  launcher.start_routing_automation(false, "/tmp/marker");
  launcher.open({"-b", "com.cisco.anyconnect"});
  // All five requests try to get a thread, open included, and its failure must not throw out of
  // the launcher.
  EXPECT_EQ(starts, 5);

  std::vector<ControllerEvent> events = channel.drain();
  // This must stop the test on a mismatch, because the lines below index events 0 to 3.
  ASSERT_EQ(events.size(), 4u) << "open has nothing to answer";
  // Each failure is posted before its start call returns, so the events stand in the order of the
  // calls.
  const auto* finished = std::get_if<event::SwitchFinished>(&events[0]);
  ASSERT_TRUE(finished);
  EXPECT_TRUE(finished->result.failed);
  EXPECT_EQ(finished->result.text, kNoThread);
  EXPECT_EQ(finished->generation, 7u);
  const auto* check = std::get_if<event::CheckResult>(&events[1]);
  ASSERT_TRUE(check);
  EXPECT_EQ(check->generation, 8u);
  EXPECT_TRUE(check->probe) << "only a result with its probe part ends the running check";
  EXPECT_EQ(std::get<std::string>(check->report), kNoThread);
  const auto* power = std::get_if<event::PowerFinished>(&events[2]);
  ASSERT_TRUE(power);
  EXPECT_TRUE(power->failed);
  EXPECT_EQ(power->text, kNoThread);
  const auto* routing = std::get_if<event::RoutingFinished>(&events[3]);
  ASSERT_TRUE(routing);
  EXPECT_TRUE(routing->failed);
  EXPECT_EQ(routing->text, kNoThread);
}

}  // namespace
}  // namespace brivel::controller::workers
