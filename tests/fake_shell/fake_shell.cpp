/*
 * Plays the desktop shell in memory, so application code can be driven without real windows. An
 * application is built from its AppBuilder, then run() calls setup and loops over queued tasks,
 * reopen requests and exit requests, passing each event to the handler. Other threads reach the
 * loop through the proxy, which shares the task queue with the shell. Page commands enter through
 * invoke(), whose Call collects the answer and shares a liveness flag with its window, so an
 * answer arriving after the window closes is dropped.
 */
#include "tests/fake_shell/fake_shell.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "core/json_reader.h"
#include "core/json_writer.h"

namespace brivel::desktop {

namespace {
// Also the error for failures forced by fail_requests and for a second file panel, so the text
// alone does not prove that the window is closed.
Error gone(std::string_view what) { return Error::message(std::string(what) + ": окно уже закрыто"); }
}  // namespace

// ---------------------------------------------------------------- FakeWindow

FakeWindow::FakeWindow(FakeShell& shell, WindowSettings settings) : shell_(shell), settings_(std::move(settings)) {
  frame_.size = settings_.inner_size;
  address_ = settings_.page;
}

Result<void> FakeWindow::show() {
  // Recorded before the check, here and in the requests below, so refused attempts show up in the
  // list too.
  requests.push_back("show");
  if (!exists_ || fail_requests) return fail(gone("show"));
  visible_ = true;
  return {};
}

Result<void> FakeWindow::unminimize() {
  requests.push_back("unminimize");
  if (!exists_ || fail_requests) return fail(gone("unminimize"));
  minimized_ = false;
  return {};
}

Result<void> FakeWindow::set_focus() {
  requests.push_back("focus");
  if (!exists_ || fail_requests) return fail(gone("focus"));
  focused_ = true;
  return {};
}

Result<void> FakeWindow::center() {
  requests.push_back("center");
  if (!exists_ || fail_requests) return fail(gone("center"));
  centered_ = true;
  frame_.position = {0, 0};
  return {};
}

// Success means only that the request was made: a handler may prevent the close, and the window
// then stays open.
Result<void> FakeWindow::close() {
  requests.push_back("close");
  if (!exists_ || fail_requests) return fail(gone("close"));
  shell_.request_close(settings_.label);
  return {};
}

// Frames are kept in the shell, so a new window can take over the frame of a closed one. An
// unknown name leaves the current frame as it is.
bool FakeWindow::restore_frame(std::string_view name) {
  auto it = shell_.saved_frames.find(name);
  if (it == shell_.saved_frames.end()) return false;
  frame_ = it->second;
  return true;
}

void FakeWindow::save_frame(std::string_view name) { shell_.saved_frames[std::string(name)] = frame_; }

void FakeWindow::set_frame_autosave_name(std::string_view name) { autosave_name_ = name; }

// Each side is raised to its minimum separately: with a 600x400 minimum, 500x700 becomes 600x700.
// The frame is saved after that, so the stored size is the adjusted one.
void FakeWindow::resize(LogicalSize size) {
  frame_.size.width = std::max(size.width, settings_.min_inner_size.width);
  frame_.size.height = std::max(size.height, settings_.min_inner_size.height);
  if (!autosave_name_.empty()) save_frame(autosave_name_);
}

// One panel may be open at a time. A refused request calls done before returning and leaves the
// panel already open, with its callback, untouched.
void FakeWindow::show_file_panel(const FilePanel& panel, FilePanelDone done) {
  requests.push_back("file panel");
  if (!exists_ || fail_requests || panel_) {
    done(fail(gone("file panel")));
    return;
  }
  panel_ = panel;
  panel_done_ = std::move(done);
}

void FakeWindow::finish_file_panel(Result<std::optional<std::string>> outcome) {
  if (!panel_) return;
  // The panel state is cleared and the callback moved out before the call, so done may open
  // another panel at once without overwriting the function being run.
  panel_.reset();
  FilePanelDone done = std::exchange(panel_done_, nullptr);
  done(std::move(outcome));
}

// Without a navigation handler every address is followed; a refused one leaves address_ unchanged.
bool FakeWindow::navigate(std::string_view url) {
  bool follow = settings_.on_navigation ? settings_.on_navigation(url) : true;
  if (follow) address_ = url;
  return follow;
}

// ---------------------------------------------------------------- FakeShell::Call

bool FakeShell::Call::answered() const {
  std::lock_guard lock(mutex_);
  return answers_ > 0;
}

// Waits up to ten seconds for an answer. A dropped answer ends the wait early, but the result is
// still false unless an answer was recorded.
bool FakeShell::Call::wait() const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return answers_ > 0 || dropped_; }) &&
         answers_ > 0;
}

bool FakeShell::Call::ok() const {
  std::lock_guard lock(mutex_);
  return ok_;
}

std::string FakeShell::Call::json() const {
  std::lock_guard lock(mutex_);
  return json_;
}

int FakeShell::Call::answers() const {
  std::lock_guard lock(mutex_);
  return answers_;
}

bool FakeShell::Call::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

void FakeShell::Call::record(bool ok, std::string json) {
  {
    std::lock_guard lock(mutex_);
    // A call made without a window has no flag, so its rejection is always recorded.
    if (page_alive_ && !page_alive_->load()) {
      dropped_ = true;
    } else {
      // Counting instead of setting a flag exposes double replies: two answers give 2, and the
      // later one's ok and json remain.
      answers_ += 1;
      ok_ = ok;
      json_ = std::move(json);
    }
  }
  // Notified after the lock is released, so a woken waiter does not block on it straight away.
  changed_.notify_all();
}

// ---------------------------------------------------------------- FakeShell

class FakeShell::Proxy final : public EventLoopProxy {
 public:
  // The queue is shared, so a proxy can outlive the shell and still get an error from post(); the
  // shell reference is used only inside tasks.
  Proxy(std::shared_ptr<Queue> queue, FakeShell& shell) : queue_(std::move(queue)), shell_(shell) {}
  Result<void> post_to_shell(std::function<void(Shell&)> task) override {
    // The queue ends before the shell goes, so a queued task never outlives it.
    return post([task = std::move(task), &shell = shell_] { task(shell); });
  }
  Result<void> post(std::function<void()> task) override {
    if (queue_->tasks.push(std::move(task)) == Pushed::Closed) return fail("Цикл событий приложения уже завершён.");
    return {};
  }

 private:
  std::shared_ptr<Queue> queue_;
  FakeShell& shell_;
};

// The menu factory receives the shell, so the shell has to exist first; if the factory fails, the
// shell is destroyed and its error returned. Setup is not called until run().
Result<std::unique_ptr<FakeShell>> FakeShell::build(AppBuilder builder) {
  std::unique_ptr<FakeShell> shell(new FakeShell(std::move(builder)));
  if (shell->builder_.menu_factory) {
    Result<Menu> menu = shell->builder_.menu_factory(*shell);
    if (!menu) return std::unexpected(menu.error());
    shell->menu_ = std::move(*menu);
  }
  return shell;
}

// Proxies still held elsewhere get an error from here on instead of queueing tasks for a shell
// that is gone.
FakeShell::~FakeShell() { queue_->tasks.close(); }

std::shared_ptr<EventLoopProxy> FakeShell::proxy() {
  if (!proxy_) proxy_ = std::make_shared<Proxy>(queue_, *this);
  return proxy_;
}

Result<void> FakeShell::emit(std::string_view event, std::string payload_json) {
  if (queue_->tasks.closed()) return fail("Цикл событий приложения уже завершён.");
  std::lock_guard lock(mutex_);
  emitted_.push_back({std::string(event), std::move(payload_json)});
  return {};
}

std::shared_ptr<Window> FakeShell::window(std::string_view label) { return fake_window(label); }

// The exists_ check matters while Destroyed is being delivered: the window is still in the map
// then, but lookups already return null.
std::shared_ptr<FakeWindow> FakeShell::fake_window(std::string_view label) {
  auto it = windows_.find(label);
  if (it == windows_.end() || !it->second->exists_) return nullptr;
  return it->second;
}

Result<std::shared_ptr<Window>> FakeShell::create_window(const WindowSettings& settings) {
  if (fail_window_creation) return fail("Не удалось создать окно.");
  if (fake_window(settings.label)) return fail("Окно «" + settings.label + "» уже есть.");
  auto window = std::make_shared<FakeWindow>(*this, settings);
  window->visible_ = settings.visible;
  windows_[settings.label] = window;
  windows_created += 1;
  return window;
}

Result<void> FakeShell::show_application() {
  application_shown_ = true;
  return {};
}

Result<void> FakeShell::write_clipboard(std::string_view text) {
  if (fail_clipboard) return fail("Буфер обмена недоступен.");
  clipboard.emplace_back(text);
  return {};
}

// Only queued here; run() delivers it later, when the handler may still prevent the exit.
void FakeShell::request_exit(int code) { exit_requests_.push_back(code); }

int FakeShell::run(RunEventHandler handler) {
  // Returns the event after the handler has seen it, so the caller can read what the handler set,
  // such as exit_prevented.
  auto deliver = [&](RunEvent::Kind kind, std::optional<int> code = std::nullopt) {
    RunEvent event;
    event.kind = kind;
    event.exit_code = code;
    if (handler) handler(*this, event);
    return event;
  };
  if (builder_.setup) builder_.setup(*this);
  deliver(RunEvent::Kind::Ready);
  for (;;) {
    drain();
    deliver(RunEvent::Kind::MainEventsCleared);
    for (; reopen_requests_ > 0; --reopen_requests_) deliver(RunEvent::Kind::Reopen);
    while (!exit_requests_.empty()) {
      std::optional<int> code = exit_requests_.front();
      // Removed before delivery, so a handler that requests another exit appends to a consistent
      // list, and this same loop picks it up. An exit with code 3 that is not prevented makes
      // run() return 3.
      exit_requests_.erase(exit_requests_.begin());
      RunEvent event = deliver(RunEvent::Kind::ExitRequested, code);
      if (!event.exit_prevented) {
        queue_->tasks.close();
        return code.value_or(0);
      }
    }
    queue_->tasks.wait_for(std::chrono::milliseconds(50));
  }
}

// Asks the queue again after each task, so tasks posted by a running task are run and counted in
// the same call.
int FakeShell::drain() {
  int count = 0;
  for (;;) {
    std::optional<std::function<void()>> task = queue_->tasks.try_take();
    if (!task) return count;
    (*task)();
    count += 1;
  }
}

std::vector<FakeShell::Emitted> FakeShell::emitted() const {
  std::lock_guard lock(mutex_);
  return emitted_;
}

void FakeShell::clear_emitted() {
  std::lock_guard lock(mutex_);
  emitted_.clear();
}

// Each rejection made here goes through the same reply as a handler's answer, so the returned call
// is already answered in those cases. Otherwise the handler may answer later, and the caller uses
// wait().
std::shared_ptr<FakeShell::Call> FakeShell::invoke(std::string_view name, std::string_view args_json,
                                                   std::string_view label, bool from_app_page) {
  auto call = std::make_shared<Call>();
  std::shared_ptr<FakeWindow> window = fake_window(label);
  // Has to be set before any reply can be recorded, since record() consults it.
  if (window) call->page_alive_ = window->page_alive_;
  Reply reply([call](bool ok, std::string json) { call->record(ok, std::move(json)); });
  if (!from_app_page || !window) {
    std::string text;
    json::append_quoted(text, "Команды принимаются только от страницы приложения.");
    reply.reject(std::move(text));
    return call;
  }
  // Checked before parsing; a request of exactly kMaxCommandBytes still passes.
  if (args_json.size() > kMaxCommandBytes) {
    std::string text;
    json::append_quoted(text, "Слишком большой запрос команды.");
    reply.reject(std::move(text));
    return call;
  }
  Result<json::Value> args = json::parse(args_json);
  if (!args || !args->is_object()) {
    std::string text;
    json::append_quoted(text, "Аргументы команды должны быть объектом JSON.");
    reply.reject(std::move(text));
    return call;
  }
  CommandRequest request{std::string(name), std::move(*args), std::string(label), reply};
  // A handler that returns true takes on the duty to answer; false, or no handler at all, rejects
  // the command as unknown.
  bool taken = builder_.command_handler && builder_.command_handler(*this, request);
  if (!taken) reply.reject(unknown_command_rejection(name));
  return call;
}

// The first custom item with this id decides: if disabled, nothing happens. An unknown id is
// ignored.
void FakeShell::choose_menu_item(std::string_view id) {
  for (const Submenu& submenu : menu_.submenus) {
    for (const MenuItem& item : submenu.items) {
      if (item.kind == MenuItem::Kind::Custom && item.id == id) {
        if (!item.enabled) return;
        for (const MenuEventHandler& handler : builder_.menu_event_handlers) handler(*this, MenuEvent{item.id});
        return;
      }
    }
  }
}

void FakeShell::window_event(FakeWindow& window, WindowEvent& event) {
  for (const WindowEventHandler& handler : builder_.window_event_handlers) handler(*this, window, event);
}

// False means either that no such window is open or that a handler prevented the close.
bool FakeShell::request_close(std::string_view label) {
  // This pointer keeps the window alive to the end, even after the map entry is erased; close()
  // passes a label stored in the window itself.
  std::shared_ptr<FakeWindow> window = fake_window(label);
  if (!window) return false;
  WindowEvent close;
  close.kind = WindowEvent::Kind::CloseRequested;
  window_event(*window, close);
  if (close.close_prevented) return false;
  // Marked as gone before Destroyed is sent, so handlers can no longer look the window up and late
  // command answers are dropped.
  window->exists_ = false;
  window->visible_ = false;
  window->page_alive_->store(false);
  WindowEvent destroyed;
  destroyed.kind = WindowEvent::Kind::Destroyed;
  window_event(*window, destroyed);
  windows_.erase(std::string(label));
  return true;
}

}  // namespace brivel::desktop
