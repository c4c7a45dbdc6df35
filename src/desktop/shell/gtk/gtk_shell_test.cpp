// The GTK shell's loop under Xvfb (see CMakeLists.txt).
#include "desktop/shell/gtk/gtk_shell.h"

#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/shell/command_request.h"

namespace brivel::desktop {
namespace {

// Ends the shell's loop with code 1 after `seconds`, so that a loop that never quits fails the test
// instead of hanging it. Gone with the test, so no later test's loop meets it.
class LoopDeadline {
 public:
  LoopDeadline(Shell& shell, guint seconds) : shell_(shell), id_(g_timeout_add_seconds(seconds, &fire, this)) {}
  ~LoopDeadline() {
    if (id_ != 0) g_source_remove(id_);
  }
  LoopDeadline(const LoopDeadline&) = delete;
  LoopDeadline& operator=(const LoopDeadline&) = delete;

 private:
  static gboolean fire(gpointer data) {
    auto* self = static_cast<LoopDeadline*>(data);
    self->id_ = 0;
    self->shell_.request_exit(1);
    return G_SOURCE_REMOVE;
  }
  Shell& shell_;
  guint id_;
};

// A posted task runs later, on the main thread, inside run(): never at once on the posting thread,
// even while the main thread is not yet in the loop (the start's own handlers, a first window).
TEST(GtkShellLoop, PostedTasksWaitForTheMainThreadsLoop) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') GTEST_SKIP() << "needs a display (xvfb-run)";
  Result<std::unique_ptr<Shell>> built = build_gtk_shell(AppBuilder{}, &make_gtk_windows);
  ASSERT_TRUE(built) << built.error().chain();
  Shell& shell = **built;

  const std::thread::id main = std::this_thread::get_id();
  std::mutex mutex;
  std::vector<std::string> ran;
  const auto record = [&](const std::string& what) {
    std::lock_guard lock(mutex);
    ran.push_back(std::this_thread::get_id() == main ? what : what + " (off the main thread)");
  };
  const auto post_from_a_thread = [&](std::string what) {
    std::thread([&shell, &record, what] { (void)shell.proxy()->post([&record, what] { record(what); }); }).join();
  };

  post_from_a_thread("thread before run");
  LoopDeadline deadline(shell, 20);
  shell.run([&](Shell& s, RunEvent& event) {
    if (event.kind != RunEvent::Kind::Ready) return;
    (void)s.proxy()->post([&] {
      record("handler");
      s.request_exit(0);
    });
    post_from_a_thread("thread during the handler");
    record("handler returns");
  });

  EXPECT_EQ(ran, (std::vector<std::string>{"handler returns", "thread before run", "handler",
                                            "thread during the handler"}));
}

// A task still queued when the loop ends owns an unanswered Reply, which answers by posting into
// the same loop: run() drops it and returns. A run that has not returned within a minute is a
// deadlock, and the watchdog ends the test program with a message.
TEST(GtkShellLoop, ATaskOwningAnUnansweredReplyIsDroppedAtTheEnd) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') GTEST_SKIP() << "needs a display (xvfb-run)";
  Result<std::unique_ptr<Shell>> built = build_gtk_shell(AppBuilder{}, &make_gtk_windows);
  ASSERT_TRUE(built) << built.error().chain();
  Shell& shell = **built;

  std::mutex mutex;
  std::condition_variable changed;
  bool returned = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, std::chrono::seconds(60), [&] { return returned; })) {
      std::fprintf(stderr, "run() did not return: dropping the queued Reply deadlocked\n");
      std::abort();
    }
  });

  auto answered = std::make_shared<std::atomic<bool>>(false);
  LoopDeadline deadline(shell, 20);
  const int code = shell.run([&](Shell& s, RunEvent& event) {
    if (event.kind == RunEvent::Kind::Ready) s.request_exit(0);
    if (event.kind != RunEvent::Kind::ExitRequested) return;
    std::shared_ptr<EventLoopProxy> proxy = s.proxy();
    Reply reply([proxy, answered](bool, std::string) {
      answered->store(true);
      (void)proxy->post([] {});
    });
    (void)proxy->post([reply] { (void)reply; });
  });
  {
    std::lock_guard lock(mutex);
    returned = true;
  }
  changed.notify_all();
  watchdog.join();
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(answered->load());
}

// The user's everyday flow in one process: open the window, close it, open it again. A closed
// window leaves the shell's table, so nothing of it stays behind, and its label opens anew.
TEST(GtkShellWindows, AClosedWindowIsForgottenAndItsLabelOpensAgain) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') GTEST_SKIP() << "needs a display (xvfb-run)";
  Result<std::unique_ptr<Shell>> built = build_gtk_shell(AppBuilder{}, &make_gtk_windows);
  ASSERT_TRUE(built) << built.error().chain();
  Shell& shell = **built;

  int step = 0;
  std::weak_ptr<Window> first, second;
  std::vector<std::string> failures;
  const auto open_and_close = [&]() -> std::shared_ptr<Window> {
    WindowSettings settings;
    settings.label = "main";
    settings.inner_size = {400, 300};
    settings.min_inner_size = {200, 150};
    Result<std::shared_ptr<Window>> opened = shell.create_window(settings);
    if (!opened) {
      failures.push_back("open: " + opened.error().chain());
      return nullptr;
    }
    if (shell.window("main") != *opened) failures.push_back("the shell does not find the new window");
    if (!(*opened)->close()) failures.push_back("close refused");
    return *opened;
  };
  // Polled from the loop: each step waits for what the one before it closed to be let go.
  std::function<bool()> tick = [&] {
    if (step == 0) {
      first = open_and_close();
      step = 1;
    } else if (step == 1 && first.expired()) {
      if (shell.window("main")) failures.push_back("a closed window is still found");
      second = open_and_close();
      step = 2;
    } else if (step == 2 && second.expired()) {
      step = 3;
      shell.request_exit(0);
      return false;
    }
    return true;
  };
  LoopDeadline deadline(shell, 60);
  const guint poller = g_timeout_add(20, +[](gpointer data) -> gboolean {
    return (*static_cast<std::function<bool()>*>(data))() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
  }, &tick);
  int code = -1;
  shell.run([&](Shell&, RunEvent& event) {
    if (event.kind == RunEvent::Kind::ExitRequested) code = event.exit_code.value_or(-1);
  });
  if (step != 3) g_source_remove(poller);
  EXPECT_EQ(step, 3) << "1: the first window stayed, 2: the second stayed";
  EXPECT_EQ(code, 0);
  EXPECT_EQ(failures, std::vector<std::string>{});
}

}  // namespace
}  // namespace brivel::desktop
