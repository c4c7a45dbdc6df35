#pragma once
// FakeShell: the in-process Shell for unit tests. No window system: windows are records, events sent
// to the page are kept in a list, posted tasks wait in a queue until the test drains it (or run()
// does), and the test plays the page and the user through its verbs.
//
// Threads: as the Shell seam says. The test thread plays the main thread; emit(), proxy() posts and
// replies may come from any thread and are recorded under the fake's own mutex.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/shell/shell.h"
#include "desktop/shell/task_queue.h"

namespace brivel::desktop {

class FakeShell;

struct Frame {
  LogicalPosition position;
  LogicalSize size;
  bool operator==(const Frame&) const = default;
};

class FakeWindow final : public Window {
 public:
  FakeWindow(FakeShell& shell, WindowSettings settings);

  const std::string& label() const override { return settings_.label; }
  bool exists() const override { return exists_; }
  bool is_minimized() const override { return minimized_; }
  bool is_visible() const override { return visible_; }
  Result<void> show() override;
  Result<void> unminimize() override;
  Result<void> set_focus() override;
  Result<void> center() override;
  Result<void> close() override;
  bool restore_frame(std::string_view name) override;
  void save_frame(std::string_view name) override;
  void set_frame_autosave_name(std::string_view name) override;
  void show_file_panel(const FilePanel& panel, FilePanelDone done) override;

  // Test verbs and readings.
  // The panel shown and not yet answered, if any; the user answers it with finish_file_panel().
  std::optional<FilePanel> open_panel() const { return panel_; }
  void finish_file_panel(Result<std::optional<std::string>> outcome);
  const WindowSettings& settings() const { return settings_; }
  const Frame& frame() const { return frame_; }
  void resize(LogicalSize size);  // as the user would: never below the minimum inner size
  void minimize() { minimized_ = true; }
  void hide() { visible_ = false; }
  bool focused() const { return focused_; }
  bool centered() const { return centered_; }
  // The web view asked to follow `url`: the navigation handler's answer (true when there is none).
  bool navigate(std::string_view url);
  // The page's own address after the navigations it followed.
  const std::string& address() const { return address_; }
  std::vector<std::string> requests;  // "show", "unminimize", "focus", "center", ... in order
  bool fail_requests = false;         // every request fails as if undeliverable

 private:
  friend class FakeShell;
  FakeShell& shell_;
  WindowSettings settings_;
  Frame frame_;
  std::string address_;
  std::string autosave_name_;
  std::optional<FilePanel> panel_;
  FilePanelDone panel_done_;
  std::shared_ptr<std::atomic<bool>> page_alive_ = std::make_shared<std::atomic<bool>>(true);
  bool exists_ = true;
  bool visible_ = false;
  bool minimized_ = false;
  bool focused_ = false;
  bool centered_ = false;
};

class FakeShell final : public Shell {
 public:
  // Runs the menu factory as a real shell does; its error is the build's.
  static Result<std::unique_ptr<FakeShell>> build(AppBuilder builder);

  const SharedState& state() const override { return builder_.state; }
  const AppContext& context() const override { return builder_.context; }
  std::shared_ptr<EventLoopProxy> proxy() override;
  Result<void> emit(std::string_view event, std::string payload_json) override;
  std::shared_ptr<Window> window(std::string_view label) override;
  Result<std::shared_ptr<Window>> create_window(const WindowSettings& settings) override;
  Result<void> show_application() override;
  void set_accessory_policy() override { accessory_policy_ = true; }
  Result<void> write_clipboard(std::string_view text) override;
  int run(RunEventHandler handler) override;
  void request_exit(int code) override;
  void restart() override {
    restarted_ = true;
    request_exit(kRestartExitCode);
  }

  // What the page received for one request. Replies may come from worker threads.
  class Call {
   public:
    bool answered() const;
    // Waits (up to a few seconds) for the answer; false when none came.
    bool wait() const;
    bool ok() const;
    std::string json() const;  // the resolved value or the rejection
    int answers() const;       // how many answers reached the page (never more than one)
    bool dropped() const;      // answered after its page was gone: the shell dropped it
   private:
    friend class FakeShell;
    void record(bool ok, std::string json);
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::shared_ptr<const std::atomic<bool>> page_alive_;
    int answers_ = 0;
    bool dropped_ = false;
    bool ok_ = false;
    std::string json_;
  };
  // The page of window `label` sends a command. `args_json` must be a JSON object text.
  // from_app_page false plays a web view that navigated away from the app's page: no bridge.
  std::shared_ptr<Call> invoke(std::string_view name, std::string_view args_json = "{}",
                               std::string_view label = "main", bool from_app_page = true);

  void choose_menu_item(std::string_view id);
  // The user clicks the close button: window events run; true when the window was closed.
  bool request_close(std::string_view label);
  // The system asks the application to quit (no exit code), as Command-Q on the Dock would.
  void system_exit_request() { exit_requests_.push_back(std::nullopt); }
  void reopen() { reopen_requests_ += 1; }

  // Runs the posted tasks on this thread; the number run.
  int drain();

  struct Emitted {
    std::string event;
    std::string payload;
    bool operator==(const Emitted&) const = default;
  };
  std::vector<Emitted> emitted() const;
  void clear_emitted();

  const Menu& menu() const { return menu_; }
  std::shared_ptr<FakeWindow> fake_window(std::string_view label);
  bool accessory_policy() const { return accessory_policy_; }
  bool application_shown() const { return application_shown_; }
  bool restarted() const { return restarted_; }
  std::vector<std::string> clipboard;  // every text written, in order
  bool fail_clipboard = false;
  bool fail_window_creation = false;
  std::map<std::string, Frame, std::less<>> saved_frames;  // kept per user, across windows
  int windows_created = 0;

 private:
  explicit FakeShell(AppBuilder builder) : builder_(std::move(builder)) {}
 public:
  ~FakeShell() override;
  FakeShell(const FakeShell&) = delete;
  FakeShell& operator=(const FakeShell&) = delete;

 private:
  friend class FakeWindow;
  void window_event(FakeWindow& window, WindowEvent& event);

  struct Queue {
    TaskQueue<std::function<void()>> tasks;
  };
  class Proxy;
  AppBuilder builder_;
  std::shared_ptr<Queue> queue_ = std::make_shared<Queue>();
  Menu menu_;
  std::map<std::string, std::shared_ptr<FakeWindow>, std::less<>> windows_;
  std::shared_ptr<Proxy> proxy_;
  std::vector<std::optional<int>> exit_requests_;
  int reopen_requests_ = 0;
  bool accessory_policy_ = false;
  bool application_shown_ = false;
  bool restarted_ = false;

  mutable std::mutex mutex_;  // guards the emitted list
  std::vector<Emitted> emitted_;
};

}  // namespace brivel::desktop
