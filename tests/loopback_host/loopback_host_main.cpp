// brivel-loopback-host: the desktop application built as the start builds it, on the loopback host,
// for browser tests of the real commands. It opens the settings window, prints the page's address on
// the first line of standard output, then one line "command NAME" per command the page sends, "action ID"
// per action it posts and "destroyed LABEL" when a window goes. Standard input drives it: "snapshot JSON" sends the Snapshot to the
// page as the controller does; "close" asks to close the window as its close button would; end of
// input ends the program. Argument: the user's data folder as a macOS path inside the simulated Mac that
// BRIVEL_SYSROOT names (its "profile.json" path is derived); without one, the product's own data folder
// there (HOME set). Like every program, it refuses a root that is no simulated Mac before anything
// else. The settings commands are the application's own; the file panels are the host's, which refuse.
#include <algorithm>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "app/desktop_features.h"
#include "core/json_record.h"
#include "core/text.h"
#include "desktop/app/desktop_app.h"
#include "desktop/desktop_state_event.h"
#include "desktop/settings_window.h"
#include "tests/loopback_host/loopback_shell.h"
#include "platform/system_path.h"

using namespace brivel;
using namespace brivel::desktop;

namespace {
std::mutex output_mutex;
void say(const std::string& line) {
  std::lock_guard lock(output_mutex);
  std::cout << line << std::endl;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc > 2) {
    std::cerr << "usage: brivel-loopback-host [DATA_FOLDER]\n";
    return 2;
  }
  if (Result<void> root = platform::check_sysroot(); !root) {
    std::cerr << root.error().chain() << "\n";
    return 1;
  }
  DesktopAppParts parts;
  if (argc == 2) {
    const std::string_view named = argv[1];
    const std::filesystem::path mac_path(named);
    const bool climbs = std::ranges::any_of(mac_path, [](const std::filesystem::path& part) { return part == ".."; });
    if (named.size() > 1024 || !text::is_valid_utf8(named) || !mac_path.is_absolute() || climbs) {
      std::cerr << "Каталог данных нужно указать путём на Mac: абсолютным, без \"..\", не длиннее 1024 байт\n";
      return 2;
    }
    const std::filesystem::path data = platform::system_path(mac_path);
    parts.profile_path = [data] { return Result<std::filesystem::path>(data / "profile.json"); };
  }
  const app::StartAtLoginSource login = []() -> StartAtLogin& { return start_at_login(); };
  parts.core = app::core_ports(login);
  parts.features = {app::settings_commands({login, {}, {}, {}})};
  Result<AppBuilder> builder = build_desktop_app(std::move(parts));
  if (!builder) {
    std::cerr << builder.error().chain() << "\n";
    return 1;
  }
  builder->command_handler = [inner = std::move(builder->command_handler)](Shell& shell, CommandRequest& request) {
    say("command " + request.name);
    return inner && inner(shell, request);
  };
  builder->window_event_handlers.push_back([](Shell&, Window& window, WindowEvent& event) {
    if (event.kind == WindowEvent::Kind::Destroyed) say("destroyed " + window.label());
  });
  Result<std::unique_ptr<LoopbackShell>> built = build_loopback_shell(std::move(*builder));
  if (!built) {
    std::cerr << built.error().chain() << "\n";
    return 1;
  }
  LoopbackShell& host = **built;
  Result<void> opened = open_main_window(host, false, [](std::string action) { say("action " + action); });
  if (!opened) {
    std::cerr << opened.error().chain() << "\n";
    return 1;
  }
  say(host.page_address("main"));

  std::shared_ptr<EventLoopProxy> proxy = host.proxy();
  std::thread input([proxy] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.starts_with("snapshot ")) {
        Result<settings::Snapshot> snapshot = json::read_record<settings::Snapshot>(line.substr(9));
        if (!snapshot) {
          say("bad snapshot: " + snapshot.error().chain());
          continue;
        }
        (void)proxy->post_to_shell([s = std::move(*snapshot)](Shell& shell) { emit_desktop_state(shell, s); });
      } else if (line == "close") {
        (void)proxy->post_to_shell([](Shell& shell) {
          if (auto window = shell.window("main")) (void)window->close();
        });
      }
    }
    (void)proxy->post_to_shell([](Shell& shell) { shell.request_exit(0); });
  });
  int code = host.run([](Shell& shell, RunEvent& event) {
    if (event.kind == RunEvent::Kind::ExitRequested && !event.exit_code) event.prevent_exit();
    (void)shell;
  });
  input.detach();  // blocked on standard input; the process ends with it
  return code;
}
