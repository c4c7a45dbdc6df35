#pragma once
// LoopbackShell: the Shell backend that serves the application's page over HTTP on 127.0.0.1 (a
// random port) so a browser drives the real commands. Each window is a page address carrying a
// per-window key in its fragment (never sent in a request, never inside a file any page can load);
// the injected transport (/__brivel/transport.js, same origin) sends commands as POST requests and
// receives events as server-sent events, each with the key in a header. Every request must name the
// host's own Host, and any Origin or Sec-Fetch-Site it carries must be the host's own; commands and
// events also need a live window's key. Requests are bounded and read non-blocking under a time limit,
// one request per connection, so a slow or silent client cannot hold the host.
//
// Threads: as the Shell seam says. The main thread is the one in run(): it owns the listening socket,
// every connection and every window; other threads only queue tasks (posts, emits, replies).
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "desktop/shell/shell.h"

namespace brivel::desktop {

class LoopbackShell : public Shell {
 public:
  // The port the host listens on (bound at build).
  virtual std::uint16_t port() const = 0;
  // The address that opens window `label`'s page, with its key in the fragment; empty when no such window.
  virtual std::string page_address(std::string_view label) const = 0;
  // The last text written to the clipboard (the host has no system clipboard); the page's theme.
  virtual std::string clipboard_text() const = 0;
};

// Binds 127.0.0.1 on a free port and runs the menu factory; their errors are the build's.
Result<std::unique_ptr<LoopbackShell>> build_loopback_shell(AppBuilder builder);

}  // namespace brivel::desktop
