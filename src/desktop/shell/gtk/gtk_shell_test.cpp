// The GTK shell's loop under Xvfb (see CMakeLists.txt).
#include "desktop/shell/gtk/gtk_shell.h"

#include <gtk/gtk.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace brivel::desktop {
namespace {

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
  // A loop that never quits fails the test instead of hanging it.
  g_timeout_add_seconds(20, +[](gpointer data) -> gboolean {
    static_cast<Shell*>(data)->request_exit(1);
    return G_SOURCE_REMOVE;
  }, &shell);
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

}  // namespace
}  // namespace brivel::desktop
