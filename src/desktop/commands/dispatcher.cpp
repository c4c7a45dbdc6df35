/*
 * Turns one named request into a run of its table entry. dispatch finds the entry, checks the
 * arguments, then either calls the inline body in place or wraps the task body in a closure for
 * the runner, which gives it a thread of its own. A std::exception on either path ends as a
 * rejection through the request's Reply.
 */
#include "desktop/commands/dispatcher.h"

#include <exception>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/core.h>

namespace brivel::desktop {

namespace {

class ThreadTaskRunner final : public TaskRunner {
 public:
  ~ThreadTaskRunner() override {
    std::list<Worker> workers;
    {
      // The list is taken under the mutex but joined outside it. Each thread must be joined before
      // its Worker goes, as destroying a joinable std::thread terminates the program.
      std::lock_guard lock(mutex_);
      workers.swap(workers_);
    }
    for (Worker& worker : workers) worker.thread.join();
  }

  bool start(std::function<void()> task) override {
    std::lock_guard lock(mutex_);
    // Reaping before the count frees the slots of ended tasks: with 8 workers listed and 1 done,
    // the new task still starts.
    reap_finished();
    if (workers_.size() >= kMaxRunningTasks) return false;
    Worker& worker = workers_.emplace_back();
    try {
      worker.thread = std::thread([task = std::move(task), done = worker.done] {
        task();
        done->store(true);
      });
    } catch (const std::system_error&) {
      // The Worker has no thread, and the destructor's join would throw on it.
      workers_.pop_back();
      return false;
    }
    return true;
  }

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
  };
  // Requires: mutex_ held.
  void reap_finished() {
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::mutex mutex_;
  std::list<Worker> workers_;
};

void reject_failed(Reply& reply, std::string_view name) {
  reject_with(reply, fmt::format("Команда {} завершилась с ошибкой.", name));
}

}  // namespace

std::shared_ptr<TaskRunner> make_thread_task_runner() { return std::make_shared<ThreadTaskRunner>(); }

bool Dispatcher::dispatch(Shell& shell, CommandRequest& request) {
  const CommandEntry* entry = table_.find(request.name);
  if (!entry) return false;
  if (std::optional<std::string> refusal = check_arguments(*entry, request.args)) {
    request.reply.reject(std::move(*refusal));
    return true;
  }
  if (entry->inline_body) {
    try {
      entry->inline_body(shell, request);
    } catch (const std::exception&) {
      // A body that fails leaves any lock it held poisoned; the page still gets its one answer.
      reject_failed(request.reply, entry->name);
    }
    return true;
  }
  Reply reply = request.reply;
  // Shared because std::function needs a copyable closure, while the body takes the request by
  // mutable reference.
  auto task = std::make_shared<TaskRequest>(TaskRequest{shell.state(), shell.proxy(), request});
  // A null runner counts as a failed start, so the request is still answered.
  bool started = tasks_ && tasks_->start([task, body = entry->task_body, name = entry->name] {
    try {
      body(*task);
    } catch (const std::exception&) {
      reject_failed(task->request.reply, name);
    }
  });
  if (!started) reject_with(reply, fmt::format("Не удалось запустить команду {}.", entry->name));
  return true;
}

CommandHandler command_handler(std::shared_ptr<Dispatcher> dispatcher) {
  return [dispatcher = std::move(dispatcher)](Shell& shell, CommandRequest& request) {
    return dispatcher->dispatch(shell, request);
  };
}

}  // namespace brivel::desktop
