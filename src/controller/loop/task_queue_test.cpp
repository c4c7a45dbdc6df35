// Every loop drops the tasks still queued when it ends. A task may own an unanswered Reply, whose
// last copy answers by posting into the same loop: the drop must not hold the queue's lock then.
#include "desktop/shell/task_queue.h"

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "controller/loop/headless_event_loop.h"
#include "desktop/shell/command_request.h"
#include "tests/fake_shell/fake_shell.h"

namespace brivel::desktop {
namespace {

using namespace std::chrono_literals;

// A closure owning a Reply that, like a shell's, answers by posting to the page through `proxy`.
std::function<void()> task_owning_a_reply(std::shared_ptr<EventLoopProxy> proxy, std::shared_ptr<bool> answered) {
  Reply reply([proxy, answered](bool, std::string) {
    *answered = true;
    (void)proxy->post([] {});
  });
  return [reply] { (void)reply; };
}

// Runs `end` on a thread of its own; false when it has not returned by the deadline, which is what a
// deadlock looks like. A thread that hangs is left behind: the test has failed by then.
bool ends_in_time(std::function<void()> end) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  std::thread([end = std::move(end), done] {
    end();
    done->set_value();
  }).detach();
  return finished.wait_for(60s) == std::future_status::ready;
}

TEST(TaskQueue, ALoopEndingWithAQueuedUnansweredReplyDoesNotDeadlock) {
  const struct {
    const char* name;
    std::function<void(std::shared_ptr<bool>)> scenario;
  } cases[] = {
      {"headless loop destroyed",
       [](std::shared_ptr<bool> answered) {
         auto loop = std::make_unique<runtime::HeadlessEventLoop>();
         ASSERT_TRUE(loop->proxy()->post(task_owning_a_reply(loop->proxy(), answered)));
         loop.reset();
       }},
      {"headless loop exits",
       [](std::shared_ptr<bool> answered) {
         runtime::HeadlessEventLoop loop;
         ASSERT_TRUE(loop.proxy()->post(task_owning_a_reply(loop.proxy(), answered)));
         loop.request_exit(3);  // ahead of the task, which is then dropped
         EXPECT_EQ(loop.run([](runtime::RunEvent&) {}), 3);
       }},
      {"fake shell destroyed",
       [](std::shared_ptr<bool> answered) {
         Result<std::unique_ptr<FakeShell>> shell = FakeShell::build(AppBuilder{});
         ASSERT_TRUE(shell);
         std::shared_ptr<EventLoopProxy> proxy = (*shell)->proxy();
         ASSERT_TRUE(proxy->post(task_owning_a_reply(proxy, answered)));
         shell->reset();
       }},
  };
  for (const auto& c : cases) {
    auto answered = std::make_shared<bool>(false);
    ASSERT_TRUE(ends_in_time([&c, answered] { c.scenario(answered); })) << c.name;
    EXPECT_TRUE(*answered) << c.name << ": the dropped reply answered";
  }
}

TEST(TaskQueue, KeepsOrderPutsFrontFirstAndRefusesOnceClosed) {
  TaskQueue<int> queue;
  EXPECT_EQ(queue.push(1), Pushed::First);
  EXPECT_EQ(queue.push(2), Pushed::Queued);
  EXPECT_EQ(queue.push(0, true), Pushed::Queued);
  EXPECT_EQ(queue.try_take(), 0);
  EXPECT_EQ(queue.wait_take(), 1);
  EXPECT_EQ(queue.try_take(), 2);
  EXPECT_EQ(queue.try_take(), std::nullopt);
  queue.push(4);
  queue.close();
  EXPECT_TRUE(queue.closed());
  EXPECT_EQ(queue.push(5), Pushed::Closed);
  EXPECT_EQ(queue.try_take(), std::nullopt);
  EXPECT_EQ(queue.wait_take(), std::nullopt);  // closed: no wait
}

}  // namespace
}  // namespace brivel::desktop
