/*
 * Connects the page and the update application: the handlers fetch the application from the
 * shell's state and settle the request's reply, while ShellPageEvents sends events back to the
 * page.
 */
#include "updates/update_commands.h"

#include <cstdio>
#include <cstdlib>

#include "core/json.h"

namespace brivel::updates {

void ShellPageEvents::attach(desktop::Shell& shell) {
  std::lock_guard lock(mutex_);
  shell_ = &shell;
}

Result<void> ShellPageEvents::emit(std::string_view event, std::string payload) {
  // Held across the send as well, so attach cannot change the pointer midway.
  std::lock_guard lock(mutex_);
  // An event dropped before attach still counts as success for the sender.
  if (shell_ == nullptr) return {};
  return shell_->emit(event, std::move(payload));
}

std::shared_ptr<UpdateApplication> update_application(const desktop::Shell& shell) {
  std::shared_ptr<UpdateApplication> app = shell.state().get<UpdateApplication>();
  if (!app) {
    std::fputs("update state used before it was registered\n", stderr);
    std::abort();
  }
  return app;
}

void handle_update_status(desktop::Shell& shell, desktop::CommandRequest& request) {
  request.reply.resolve(serialize_update_status(update_status(*update_application(shell))));
}

void handle_check_updates(desktop::Shell& shell, desktop::CommandRequest& request) {
  Result<void> started = start_update_check(update_application(shell));
  if (started) {
    request.reply.resolve("null");
  } else {
    // Encoding the text as JSON escapes any quotes in it.
    request.reply.reject(json::write_compact(json::Value(started.error().display())));
  }
}

}  // namespace brivel::updates
