#pragma once
// The GTK 3 + WebKitGTK 4.1 backend of the Shell seam: the real window. The shell's loop is GLib's
// default main context, run from the start; GTK starts, from `windows`, only when the first window
// opens (or the clipboard is written), so a menu-bar application whose window stays closed never
// starts it. The page is served through the `brivel://` scheme with its policy header; the transport
// is a user script injected at document start into the top frame of brivel:// pages only; commands
// arrive through the "brivel" script message handler (refused unless the web view shows a brivel://
// page) and each is answered once by evaluating the answer in that page; events are evaluated the
// same way. The web view keeps the page's site data in the builder's web data folder, checked to be
// the user's own private folder (no link followed out of it); without one, or when it is unsafe, it
// keeps nothing on disk.
//
// Threads: as the Shell seam says. The main thread is the one that built the shell and runs run();
// posts, emits and replies from other threads go through the default GLib main context.
#include <memory>

#include "desktop/shell/gtk/window_system.h"
#include "desktop/shell/shell.h"

namespace brivel::desktop {

// The shell, or an error when the menu factory fails.
Result<std::unique_ptr<Shell>> build_gtk_shell(AppBuilder builder, WindowSystemFactory windows);

// The GTK windows themselves (the window module's library; linked directly by the tests).
Result<std::unique_ptr<WindowSystem>> make_gtk_windows(WindowHost host);

}  // namespace brivel::desktop
