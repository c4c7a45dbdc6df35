#pragma once
// The one handler of the page's commands: looks the name up exactly, refuses bad arguments before any
// body runs, runs inline bodies on the calling (main) thread and starts task bodies on workers.
// Every request it takes is answered exactly once (the Reply guarantees it; a body that throws is
// answered with an error). Main thread, as the shell delivers requests.
#include <functional>
#include <memory>

#include "desktop/commands/command_table.h"
#include "desktop/shell/shell.h"

namespace brivel::desktop {

// Starts task bodies off the main thread. Any thread.
class TaskRunner {
 public:
  virtual ~TaskRunner() = default;
  // False when the task could not be started; it is then dropped unrun.
  virtual bool start(std::function<void()> task) = 0;
};

// One thread per task, at most kMaxRunningTasks at once; the runner's end waits for them.
inline constexpr std::size_t kMaxRunningTasks = 8;
std::shared_ptr<TaskRunner> make_thread_task_runner();

class Dispatcher {
 public:
  Dispatcher(CommandTable table, std::shared_ptr<TaskRunner> tasks)
      : table_(std::move(table)), tasks_(std::move(tasks)) {}

  // False (the request untouched) for a name outside the table.
  bool dispatch(Shell& shell, CommandRequest& request);
  const CommandTable& table() const { return table_; }

 private:
  CommandTable table_;
  std::shared_ptr<TaskRunner> tasks_;
};

// The shell's command handler, handing each request to `dispatcher`.
CommandHandler command_handler(std::shared_ptr<Dispatcher> dispatcher);

}  // namespace brivel::desktop
