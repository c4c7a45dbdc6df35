#pragma once
// The seam between the GTK shell's loop and its windows. The loop (GLib only) runs from the start;
// the windows, with GTK and WebKitGTK, come from the window module the first time a window opens,
// so the menu-bar application maps neither while its window has never been open. No GTK here.
// Main thread only, except where the Shell seam says otherwise.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "desktop/shell/shell.h"

namespace brivel::desktop {

// What the shell lends its windows for as long as they live.
struct WindowHost {
  Shell* shell = nullptr;              // the shell the application's handlers are given
  const AppBuilder* builder = nullptr;  // the handlers, the page server, the frames, the web data folder
  const Menu* menu = nullptr;          // the application menu, made once by the shell
  std::shared_ptr<EventLoopProxy> proxy;
};

// The windows of one shell: GTK started, the web context made.
class WindowSystem {
 public:
  virtual ~WindowSystem() = default;
  virtual std::shared_ptr<Window> window(std::string_view label) = 0;  // nullptr when none
  virtual Result<std::shared_ptr<Window>> create_window(const WindowSettings& settings) = 0;
  virtual Result<void> show_application() = 0;
  virtual Result<void> write_clipboard(std::string_view text) = 0;
  // Evaluates `script` in every window that shows the application's own page.
  virtual void evaluate_in_pages(const std::string& script) = 0;
};

// Starts GTK and makes the windows; an error when GTK cannot start (no display).
using WindowSystemFactory = std::function<Result<std::unique_ptr<WindowSystem>>(WindowHost host)>;

// The window module beside the executable and its entry, of type WindowModuleEntry.
inline constexpr std::string_view kWindowModule = "brivel-window.so";
inline constexpr const char* kWindowModuleEntry = "brivel_make_gtk_windows";
using WindowModuleEntry = void (*)(WindowHost* host, Result<std::unique_ptr<WindowSystem>>* result);

}  // namespace brivel::desktop
