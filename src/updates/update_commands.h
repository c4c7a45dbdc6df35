#pragma once
// The update part of the web-view application: the UpdateApplication registered as shared state
// (reached by type, as every party reaches updates::State), the page's "update-status" event sent
// through the shell, and the page's two commands. Any thread, as the shell allows.
#include <memory>
#include <mutex>

#include "desktop/shell/shell.h"
#include "updates/update_application.h"

namespace brivel::updates {

// Sends the update events through the shell once it is built; events before that have no page
// to reach and are dropped, as the shell drops events nobody listens to.
class ShellPageEvents final : public PageEvents {
 public:
  // Requires: `shell` outlives every update thread (it lives until the process ends).
  void attach(desktop::Shell& shell);
  Result<void> emit(std::string_view event, std::string payload) override;

 private:
  std::mutex mutex_;
  desktop::Shell* shell_ = nullptr;
};

// The registered update application. Its absence is a programming error that stops the program:
// it is registered while the application is built, before any caller runs.
std::shared_ptr<UpdateApplication> update_application(const desktop::Shell& shell);

// update_status: resolves with the UpdateStatus ({"busy":…,"message":…}); never rejects.
void handle_update_status(desktop::Shell& shell, desktop::CommandRequest& request);
// check_updates: starts a check and resolves with null; a refusal rejects with its text as a
// plain JSON string.
void handle_check_updates(desktop::Shell& shell, desktop::CommandRequest& request);

}  // namespace brivel::updates
