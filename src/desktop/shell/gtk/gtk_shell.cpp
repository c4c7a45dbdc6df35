/*
 * Runs posted tasks and the application's run events on GLib's default main loop, and creates the
 * window system only when a window or the clipboard first needs it. A post from any thread goes
 * into a shared queue; the push that finds it empty adds one idle source, which drains the queue
 * on the loop, reports MainEventsCleared and then offers waiting exit requests to the run handler.
 * start() has to come before run() and any post, since it creates the proxy.
 */
#include "desktop/shell/gtk/gtk_shell.h"

#include <glib.h>

#include <atomic>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "core/json_writer.h"
#include "desktop/shell/task_queue.h"

namespace brivel::desktop {

namespace {

class GtkShell;

// Shared by the shell, its proxy and pending idle sources, so it can outlive the shell; a null
// host tells them the shell is gone.
struct Queue {
  TaskQueue<std::function<void()>> tasks;
  std::atomic<GtkShell*> host = nullptr;
};

class GtkShell final : public Shell {
 public:
  GtkShell(AppBuilder builder, WindowSystemFactory make_windows)
      : builder_(std::move(builder)), make_windows_(std::move(make_windows)) {}
  ~GtkShell() override {
    // Order matters: clearing the host keeps a leftover idle source from entering a dying shell,
    // closing the queue makes later posts fail, and the windows go while the builder and menu they
    // borrow still exist.
    queue_->host = nullptr;
    queue_->tasks.close();
    windows_.reset();
    if (loop_) g_main_loop_unref(loop_);
  }

  Result<void> start() {
    // Host and proxy are set before the menu factory runs, because it receives this shell and may
    // already post.
    queue_->host = this;
    proxy_ = std::make_shared<Proxy>(queue_);
    if (builder_.menu_factory) {
      Result<Menu> menu = builder_.menu_factory(*this);
      if (!menu) return std::unexpected(menu.error());
      menu_ = std::move(*menu);
    }
    return {};
  }
  const SharedState& state() const override { return builder_.state; }
  const AppContext& context() const override { return builder_.context; }
  std::shared_ptr<EventLoopProxy> proxy() override { return proxy_; }
  Result<void> emit(std::string_view event, std::string payload_json) override {
    std::string quoted_event;
    json::append_quoted(quoted_event, event);
    // The leading check makes the script do nothing in a page without the transport. The event
    // name is quoted here but the payload is inserted as it is, so it must already be JSON text.
    std::string script = "window.__brivel_native&&window.__brivel_native.event(" + quoted_event + "," + payload_json + ")";
    return proxy_->post([this, script = std::move(script)] {
      if (windows_) windows_->evaluate_in_pages(script);  // no window yet: no page to tell
    });
  }
  std::shared_ptr<Window> window(std::string_view label) override {
    return windows_ ? windows_->window(label) : nullptr;
  }
  Result<std::shared_ptr<Window>> create_window(const WindowSettings& settings) override {
    if (Result<void> ready = start_windows(); !ready) return fail(ready.error());
    return windows_->create_window(settings);
  }
  Result<void> show_application() override { return windows_ ? windows_->show_application() : Result<void>{}; }
  void set_accessory_policy() override {}  // no Dock here
  Result<void> write_clipboard(std::string_view text) override {
    if (Result<void> ready = start_windows(); !ready) return fail(ready.error());
    return windows_->write_clipboard(text);
  }
  int run(RunEventHandler handler) override;
  void request_exit(int code) override {
    // Only drain() looks at this list, so the empty task posted next makes sure a pass comes. The
    // list has no lock: call this on the main thread.
    exit_requests_.push_back(code);
    (void)proxy_->post([] {});
  }
  void restart() override { request_exit(kRestartExitCode); }

  void drain(const std::shared_ptr<Queue>& queue);

 private:
  class Proxy final : public EventLoopProxy {
   public:
    explicit Proxy(std::shared_ptr<Queue> queue) : queue_(std::move(queue)) {}
    Result<void> post(std::function<void()> task) override {
      const Pushed pushed = queue_->tasks.push(std::move(task));
      if (pushed == Pushed::Closed) return fail("Цикл событий приложения уже завершён.");
      // Always an idle source, never g_main_context_invoke: that runs the task at once on any thread
      // that can take the default context, as every thread can until the loop holds it. One source
      // drains the queue until it is empty: GLib keeps something of each source it ever made, so
      // only the task that finds the queue empty brings one.
      if (pushed == Pushed::First) {
        // The source owns its own heap copy of the shared pointer, freed by the destroy callback,
        // so the queue stays alive until the source is removed.
        g_idle_add_full(G_PRIORITY_DEFAULT, &Proxy::run_queue, new std::shared_ptr<Queue>(queue_),
                        [](gpointer data) { delete static_cast<std::shared_ptr<Queue>*>(data); });
      }
      return {};
    }
    Result<void> post_to_shell(std::function<void(Shell&)> task) override {
      return post([queue = queue_, task = std::move(task)] {
        if (GtkShell* host = queue->host.load()) task(*host);
      });
    }

   private:
    static gboolean run_queue(gpointer data) {
      auto& queue = *static_cast<std::shared_ptr<Queue>*>(data);
      if (GtkShell* host = queue->host.load()) host->drain(queue);
      return G_SOURCE_REMOVE;
    }
    std::shared_ptr<Queue> queue_;
  };

  // GTK and the web context start here, once, on the main thread.
  Result<void> start_windows() {
    // A failed attempt leaves windows_ null, so the next caller tries again.
    if (windows_) return {};
    if (!make_windows_) return fail("Окна не поддерживаются этой сборкой.");
    Result<std::unique_ptr<WindowSystem>> made = make_windows_(WindowHost{this, &builder_, &menu_, proxy_});
    if (!made) return fail(made.error());
    windows_ = std::move(*made);
    return {};
  }

  AppBuilder builder_;
  WindowSystemFactory make_windows_;
  std::shared_ptr<Queue> queue_ = std::make_shared<Queue>();
  std::shared_ptr<Proxy> proxy_;
  Menu menu_;
  std::unique_ptr<WindowSystem> windows_;  // after builder_ and menu_: it borrows them
  GMainLoop* loop_ = nullptr;
  std::vector<std::optional<int>> exit_requests_;
  RunEventHandler run_handler_;
  bool running_ = false;
  int exit_code_ = 0;
};

// Tasks posted by a running task are taken in the same pass, since the loop goes on until the
// queue is empty. Without a run in progress only the tasks are run: no events are sent and exit
// requests stay waiting.
void GtkShell::drain(const std::shared_ptr<Queue>& queue) {
  for (;;) {
    std::optional<std::function<void()>> task = queue->tasks.try_take();
    if (!task) break;
    (*task)();
  }
  if (!running_) return;
  RunEvent cleared;
  cleared.kind = RunEvent::Kind::MainEventsCleared;
  if (run_handler_) run_handler_(*this, cleared);
  while (!exit_requests_.empty()) {
    // Copied and erased before the handler runs, because the handler may request another exit and
    // change the list. If it prevents code 0 while code 5 waits behind it, 5 is offered next and,
    // if let through, becomes run()'s result.
    std::optional<int> code = exit_requests_.front();
    exit_requests_.erase(exit_requests_.begin());
    RunEvent exit;
    exit.kind = RunEvent::Kind::ExitRequested;
    exit.exit_code = code;
    if (run_handler_) run_handler_(*this, exit);
    if (!exit.exit_prevented) {
      exit_code_ = code.value_or(0);
      running_ = false;
      g_main_loop_quit(loop_);
      return;
    }
  }
}

int GtkShell::run(RunEventHandler handler) {
  run_handler_ = std::move(handler);
  running_ = true;
  // Created before setup and the Ready event, so that an exit accepted while they run has a loop
  // to quit; running_ is then false and the loop is not entered.
  loop_ = g_main_loop_new(nullptr, FALSE);
  if (builder_.setup) builder_.setup(*this);
  RunEvent ready;
  ready.kind = RunEvent::Kind::Ready;
  if (run_handler_) run_handler_(*this, ready);
  (void)proxy_->post([] {});  // a first pass for what the start queued
  // GTK's events come through the same default context once a window has started it.
  if (running_) g_main_loop_run(loop_);
  // From here a post returns an error instead of waiting in a queue that no loop drains.
  queue_->tasks.close();
  return exit_code_;
}

}  // namespace

Result<std::unique_ptr<Shell>> build_gtk_shell(AppBuilder builder, WindowSystemFactory windows) {
  auto shell = std::make_unique<GtkShell>(std::move(builder), std::move(windows));
  Result<void> started = shell->start();
  if (!started) return std::unexpected(started.error());
  return std::unique_ptr<Shell>(std::move(shell));
}

}  // namespace brivel::desktop
