#pragma once
// The settings window "main": its creation (hidden until the page says it is ready), bringing it
// forward, the close and quit gates, the busy flag, and the rule that sends the product site's two
// addresses to the user's browser. Main thread only, as every window request; the Store's lock is
// held only for its fields, never across a window request, an event to the page or the action sink.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "desktop/shell/shell.h"
#include "desktop/store.h"

namespace brivel::desktop {

inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kFrameAutosaveName = "BrivelWindowSettings";
inline constexpr std::string_view kStoreOpenErrorText = "Не удалось открыть состояние интерфейса";
inline constexpr std::string_view kProductSiteHome = "https://brivel.app/";
inline constexpr std::string_view kProductSiteFeedback = "https://brivel.app/#feedback";

// The window's settings; `open_url` is what on_navigation hands the product site's addresses to.
WindowSettings main_window_settings(std::function<void(std::string)> open_url);

std::shared_ptr<Window> main_window(Shell& shell);
bool main_window_exists(Shell& shell);

// Resets the page's part of the Store and creates the window when there is none. The error is
// "Не удалось открыть состояние интерфейса" for a poisoned Store, else the shell's.
Result<void> open_main_window(Shell& shell, bool busy, ActionSink sink);
// Brings the window forward once its page is ready; otherwise does nothing.
void focus_main_window(Shell& shell);
// Un-hide, un-minimise, show, focus: each request's failure is ignored. No page-ready test.
void bring_main_window_forward(Shell& shell);
void set_store_busy(Shell& shell, bool busy);
void install_action_sink(Shell& shell, ActionSink sink);
// The system asks the running application to reopen: "settings" through the Store's action sink;
// nothing while the Store is poisoned or no sink is installed.
void reopen_application(Shell& shell);
// Whether the controller may end the process now; may send "quit-requested" to the page.
bool may_quit(Shell& shell);
// The window-event handler: on a close request saves the frame and keeps a page with unsaved changes.
void on_window_event(Shell& shell, Window& window, WindowEvent& event);
// False (and `open_url` called) for exactly the product site's home and feedback addresses.
bool on_navigation(std::string_view url, const std::function<void(std::string)>& open_url);

// Starts /usr/bin/open with `url` (from the simulated Mac's root on Linux) without waiting on the
// caller's thread; a failure is ignored, as a browser that does not open changes nothing here.
void open_in_browser(std::string url);

}  // namespace brivel::desktop
