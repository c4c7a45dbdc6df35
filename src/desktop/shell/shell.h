#pragma once
// Shell: the seam between the desktop application and the web-view shell that runs it. Three
// backends implement it: FakeShell (in-process, for unit tests), a loopback HTTP host (Playwright
// drives the real commands) and GTK + WebKitGTK (the real window).
//
// How it is used: the start fills an AppBuilder (shared state, menu, handlers, page context) and
// hands it to a backend's build function, which returns the built Shell; the start then calls run().
//
// Threads (every backend keeps these rules):
//   any thread      state(), proxy() and EventLoopProxy::post(), emit(), Reply::resolve/reject
//                   (each only enqueues; nothing runs on the caller's thread)
//   main thread     everything else: window lookup and creation, Window requests, application
//                   requests, clipboard, run(), request_exit(), restart(); and every handler the
//                   shell calls (menu factory and events, window events, run events, setup hook,
//                   command handler, navigation handler)
// No handler is called while the shell holds a lock of its own, so a handler may call back in.
//
// Commands are accepted only from the application's own page (the embedded page loaded through the
// shell's own scheme or loopback origin). A web view that navigated anywhere else gets no bridge:
// its requests are refused before the command handler runs.
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "desktop/shell/command_request.h"
#include "desktop/shell/menu.h"
#include "desktop/shell/shared_state.h"
#include "desktop/shell/window_frame.h"

namespace brivel::desktop {

class Shell;

struct WindowSettings {
  std::string label;
  std::string page = "index.html";  // a path of the embedded page
  std::string title;
  LogicalSize inner_size;
  LogicalSize min_inner_size;
  bool visible = false;
  bool transparent_title_bar = false;  // content under the title bar, title text hidden
  std::optional<LogicalPosition> window_buttons;  // close/minimise/zoom from the top-left corner
  // Called for every navigation of the web view; false keeps the page where it is.
  std::function<bool(std::string_view url)> on_navigation;
};

// A native file panel shown as a sheet on a window.
struct FilePanel {
  enum class Kind { Open, Save };
  Kind kind = Kind::Open;
  std::string title;
  std::vector<std::string> extensions;  // allowed file name extensions, without the dot ("brivel", "json")
  std::string filter_name;              // what the allowed files are called ("Профиль Brivel")
  std::string proposed_name;            // Save: the name the panel proposes; a saved name gets extensions[0]
  std::string folder;                   // where the panel opens; the platform's choice when empty
};
// The chosen path, nullopt when the user cancelled, or an error (no panel could be shown).
using FilePanelDone = std::function<void(Result<std::optional<std::string>>)>;

// A web-view window. Main thread only; a request to a window that is gone fails.
class Window {
 public:
  virtual ~Window() = default;

  virtual const std::string& label() const = 0;
  virtual bool exists() const = 0;  // false once closed and destroyed
  virtual bool is_minimized() const = 0;
  virtual bool is_visible() const = 0;

  virtual Result<void> show() = 0;        // order front and make key
  virtual Result<void> unminimize() = 0;
  virtual Result<void> set_focus() = 0;   // make key and activate the application
  virtual Result<void> center() = 0;
  virtual Result<void> close() = 0;       // as the user's close: a close request first

  // The window's frame (position and size) kept per user under a name: restore_frame() is false
  // when none was saved under it; set_frame_autosave_name() saves later changes under it.
  virtual bool restore_frame(std::string_view name) = 0;
  virtual void save_frame(std::string_view name) = 0;
  virtual void set_frame_autosave_name(std::string_view name) = 0;

  // Shows the panel and returns at once; `done` runs later on the main thread, exactly once.
  virtual void show_file_panel(const FilePanel& panel, FilePanelDone done) = 0;
};

struct WindowEvent {
  enum class Kind { CloseRequested, Destroyed, Other };
  Kind kind = Kind::Other;
  bool close_prevented = false;
  void prevent_close() { close_prevented = true; }
};

struct RunEvent {
  enum class Kind { Ready, MainEventsCleared, ExitRequested, Reopen };
  Kind kind = Kind::Ready;
  std::optional<int> exit_code;  // ExitRequested: the code asked for; none when the system asked
  bool exit_prevented = false;
  void prevent_exit() { exit_prevented = true; }
};

// Posts tasks to the main thread's loop. Any thread; a post fails once the loop has ended (a task
// queued then is dropped unrun).
class EventLoopProxy {
 public:
  virtual ~EventLoopProxy() = default;
  virtual Result<void> post(std::function<void()> task) = 0;
  // The same, for a task that needs the shell (window lookups, panels) on the main thread.
  virtual Result<void> post_to_shell(std::function<void(Shell&)> task) = 0;
};

// One answer of the embedded page to a request for a path.
struct PageResponse {
  int status = 200;
  std::string media_type;
  std::string body;
  std::optional<std::string> content_security_policy;  // set on HTML answers
};

// The fixed data the application is built from (identity and the embedded page).
struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  // Answers a path of the page ("/index.html"); `nonces` are the shell's per-load nonces for the
  // scripts it injects, added to the policy of HTML answers. Any thread.
  std::function<PageResponse(std::string_view path, std::span<const std::string> nonces)> serve;
  // The policy's sha256 sources for the shell's own injected scripts ("'sha256-…'").
  std::vector<std::string> script_hashes;
};

using MenuFactory = std::function<Result<Menu>(Shell&)>;
using MenuEventHandler = std::function<void(Shell&, const MenuEvent&)>;
// Returns whether it took the request; a request not taken is rejected by the shell with
// unknown_command_rejection(). A taken request is answered through its Reply, now or later.
using CommandHandler = std::function<bool(Shell&, CommandRequest&)>;
using SetupHook = std::function<void(Shell&)>;
using WindowEventHandler = std::function<void(Shell&, Window&, WindowEvent&)>;
using RunEventHandler = std::function<void(Shell&, RunEvent&)>;

struct AppBuilder {
  AppContext context;
  SharedState state;
  MenuFactory menu_factory;        // called once while the shell is built; its error ends the build
  std::vector<MenuEventHandler> menu_event_handlers;
  CommandHandler command_handler;
  SetupHook setup;                 // once, when run() has started the loop
  std::vector<WindowEventHandler> window_event_handlers;
  // Where a backend with real windows keeps their frames between starts; none keeps nothing.
  std::shared_ptr<FrameStore> frames;
  // Where a backend with real web views keeps their site data (the page's web storage) between
  // starts; empty keeps nothing. A path's text, so this header stays free of <filesystem>.
  std::string web_data_folder;
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Any thread.
  virtual const SharedState& state() const = 0;
  virtual const AppContext& context() const = 0;
  virtual std::shared_ptr<EventLoopProxy> proxy() = 0;
  // Queues `event` with its JSON payload for every web view; an error only when it cannot be queued
  // (the loop has ended). Nobody listening is not an error.
  virtual Result<void> emit(std::string_view event, std::string payload_json) = 0;

  // Main thread.
  virtual std::shared_ptr<Window> window(std::string_view label) = 0;  // nullptr when none
  virtual Result<std::shared_ptr<Window>> create_window(const WindowSettings& settings) = 0;
  virtual Result<void> show_application() = 0;  // un-hide the application
  virtual void set_accessory_policy() = 0;       // no Dock icon: a menu-bar application
  virtual Result<void> write_clipboard(std::string_view text) = 0;
  // Runs the loop until an exit goes through; returns the exit code.
  virtual int run(RunEventHandler handler) = 0;
  virtual void request_exit(int code) = 0;
  // Ends the loop with kRestartExitCode, as request_exit does; the shell starts nothing itself:
  // the application, once run() has returned that code, starts its installed bundle.
  virtual void restart() = 0;
};

// The exit code of a restart after an installed update (the largest 32-bit signed value).
inline constexpr int kRestartExitCode = 2147483647;

}  // namespace brivel::desktop
