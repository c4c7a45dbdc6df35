#pragma once
// Test support: the desktop fixture with the real dispatcher (core commands, plus any registrations)
// installed as the fake shell's command handler, and the window "main" open.
#include <memory>
#include <string>
#include <vector>

#include "desktop/commands/command_registry.h"
#include "desktop/desktop_test_support.h"

namespace brivel::desktop {

class CommandsFixture {
 public:
  explicit CommandsFixture(std::vector<CommandRegistration> features = {},
                           std::filesystem::path profile_path = "/data/profile.json")
      : app_([this](Shell& shell, CommandRequest& request) { return dispatcher_->dispatch(shell, request); },
             std::move(profile_path)) {
    CorePorts ports;
    ports.read_autostart_status = [] { return settings::AutostartStatus{true, false, true, "Включено"}; };
    CommandList list = make_dispatcher(std::move(ports), features, make_thread_task_runner());
    refused = list.refused;
    dispatcher_ = std::move(list.dispatcher);
    EXPECT_TRUE(open_main_window(app_.shell(), false, {}));
  }
  ~CommandsFixture() { dispatcher_.reset(); }  // waits for running tasks before the shell goes

  DesktopFixture& app() { return app_; }
  FakeShell& shell() { return app_.shell(); }

  // The page sends `name`; the answer as "ok <json>" or "err <json>".
  std::string call(std::string_view name, std::string_view args = "{}") {
    auto answer = shell().invoke(name, args);
    if (!answer->wait()) return "unanswered";
    EXPECT_EQ(answer->answers(), 1);
    return (answer->ok() ? "ok " : "err ") + answer->json();
  }

  std::vector<std::string> refused;

 private:
  std::shared_ptr<Dispatcher> dispatcher_;
  DesktopFixture app_;
};

// The CommandError form of a rejection.
inline std::string err(std::string_view message) {
  return "err {\"field\":null,\"message\":\"" + std::string(message) + "\"}";
}

}  // namespace brivel::desktop
