/*
 * Creates and steers the main window, with the Store as the state shared between the page and the
 * shell. open_main_window resets the page's fields, and from then on page_ready decides whether
 * the window may be focused and whether a quit is put to the page, while dirty decides whether a
 * close is held back. Functions that need a flag or the sink beyond the lock copy it out first and
 * act on the copy.
 */
#include "desktop/settings_window.h"

#include <chrono>
#include <thread>
#include <utility>

#include "control/tool_runner.h"
#include "core/product.h"
#include "platform/tools.h"

namespace brivel::desktop {

namespace {
constexpr std::string_view kCloseRequested = "close-requested";
constexpr std::string_view kQuitRequested = "quit-requested";
}  // namespace

WindowSettings main_window_settings(std::function<void(std::string)> open_url) {
  WindowSettings settings;
  settings.label = std::string(kMainWindowLabel);
  settings.page = "index.html";
  settings.title = std::string(kProductName);
  settings.inner_size = {1120, 780};
  settings.min_inner_size = {760, 560};
  settings.visible = false;
  settings.transparent_title_bar = true;
  settings.window_buttons = LogicalPosition{20, 23};
  settings.on_navigation = [open = std::move(open_url)](std::string_view url) { return on_navigation(url, open); };
  return settings;
}

// Folds a missing window, one that no longer exists and one with another label into nullptr, so
// callers need a single test.
std::shared_ptr<Window> main_window(Shell& shell) {
  std::shared_ptr<Window> window = shell.window(kMainWindowLabel);
  if (!window || !window->exists() || window->label() != kMainWindowLabel) return nullptr;
  return window;
}

bool main_window_exists(Shell& shell) { return main_window(shell) != nullptr; }

// The reset runs even when the window already exists: page_ready goes back to false, and
// focus_main_window does nothing until it is set again.
Result<void> open_main_window(Shell& shell, bool busy, ActionSink sink) {
  {
    auto store = desktop_state(shell).lock();
    if (!store) return fail(std::string(kStoreOpenErrorText));
    Store& s = **store;
    s.busy = busy;
    s.action_sink = std::move(sink);
    s.loaded_settings.reset();
    s.direct_rules.reset();
    s.rules_read_error.reset();
    s.dirty = false;
    s.page_ready = false;
    s.quit_confirmed = false;
  }
  if (main_window_exists(shell)) return {};
  Result<std::shared_ptr<Window>> created = shell.create_window(main_window_settings(open_in_browser));
  if (!created) return std::unexpected(created.error());
  Window& window = **created;
  // Centres the window only when no saved frame could be restored.
  if (!window.restore_frame(kFrameAutosaveName)) {
    if (Result<void> centered = window.center(); !centered) return centered;
  }
  window.set_frame_autosave_name(kFrameAutosaveName);
  return {};
}

void bring_main_window_forward(Shell& shell) {
  std::shared_ptr<Window> window = main_window(shell);
  if (!window) return;
  (void)shell.show_application();
  (void)window->unminimize();
  (void)window->show();
  // The requests above may have failed unnoticed, so the window's actual state is asked before it
  // is given focus.
  if (!window->is_minimized() && window->is_visible()) {
    (void)window->show();
    (void)window->set_focus();
  }
}

void focus_main_window(Shell& shell) {
  bool ready = false;
  {
    auto store = desktop_state(shell).lock();
    if (!store) return;
    ready = (*store)->page_ready;
  }
  if (ready) bring_main_window_forward(shell);
}

void set_store_busy(Shell& shell, bool busy) {
  if (auto store = desktop_state(shell).lock()) (*store)->busy = busy;
}

void install_action_sink(Shell& shell, ActionSink sink) {
  if (auto store = desktop_state(shell).lock()) (*store)->action_sink = std::move(sink);
}

void reopen_application(Shell& shell) {
  // Copied out so that the sink runs after the lock is released and can take the Store's lock
  // itself.
  ActionSink sink;
  if (auto store = desktop_state(shell).lock()) sink = (*store)->action_sink;
  if (sink) sink("settings");
}

// A confirmation counts once: it is cleared as it is used, so the next quit is asked about again.
// Without one, a ready page is always consulted, even with nothing unsaved, and the answer for now
// is false. With no window or no ready page there is nobody to ask, and only unsaved changes hold
// the quit back. A poisoned Store also gives false.
bool may_quit(Shell& shell) {
  {
    auto store = desktop_state(shell).lock();
    if (!store) return false;
    Store& s = **store;
    if (s.quit_confirmed) {
      s.quit_confirmed = false;
      return true;
    }
    if (!(main_window_exists(shell) && s.page_ready)) return !s.dirty;
  }
  (void)shell.emit(kQuitRequested, "null");
  return false;
}

void on_window_event(Shell& shell, Window& window, WindowEvent& event) {
  if (event.kind != WindowEvent::Kind::CloseRequested) return;
  // Saved before the dirty test, so the frame is kept whether or not the close goes ahead.
  window.save_frame(kFrameAutosaveName);
  bool dirty = false;
  {
    auto store = desktop_state(shell).lock();
    if (!store) return;
    dirty = (*store)->dirty;
  }
  if (!dirty) return;
  event.prevent_close();
  (void)shell.emit(kCloseRequested, "null");
}

// The comparison is exact, so the home address with any other fragment returns true. A matching
// address returns false even when open_url is empty.
bool on_navigation(std::string_view url, const std::function<void(std::string)>& open_url) {
  if (url != kProductSiteHome && url != kProductSiteFeedback) return true;
  if (open_url) open_url(std::string(url));
  return false;
}

void open_in_browser(std::string url) {
  // Covers only the start of the thread, whose constructor throws system_error when none can be
  // created. The thread is detached and owns its url, so it doesn't depend on the caller's string.
  try {
    std::thread([url = std::move(url)] {
      (void)control::run_tool(tools::kOpen, {url}, std::chrono::seconds(10));
    }).detach();
  } catch (const std::system_error&) {
    // No thread for it: the link stays unopened, as when open itself fails.
  }
}

}  // namespace brivel::desktop
