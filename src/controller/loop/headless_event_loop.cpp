#include "controller/loop/headless_event_loop.h"

#include <optional>
#include <utility>
#include <variant>

namespace brivel::desktop::runtime {

// Named, not anonymous: the queue's type below has external linkage.
namespace headless_items {
struct ExitItem {
  std::optional<int> code;
};
struct ReopenItem {};
using Item = std::variant<std::function<void()>, ExitItem, ReopenItem>;
}  // namespace headless_items
using headless_items::ExitItem;
using headless_items::Item;
using headless_items::ReopenItem;

struct HeadlessEventLoop::Queue {
  TaskQueue<Item> items;
};

namespace {
class QueueProxy final : public EventLoopProxy {
 public:
  explicit QueueProxy(std::weak_ptr<HeadlessEventLoop::Queue> queue) : queue_(std::move(queue)) {}
  Result<void> post(std::function<void()> task) override {
    std::shared_ptr<HeadlessEventLoop::Queue> queue = queue_.lock();
    if (!queue || queue->items.push(std::move(task)) == Pushed::Closed) return fail("Цикл событий приложения уже завершён.");
    return {};
  }
  // A loop without a shell has no window or panel for such a task to use.
  Result<void> post_to_shell(std::function<void(Shell&)>) override {
    return fail("Окно приложения в этом цикле событий не создаётся.");
  }

 private:
  std::weak_ptr<HeadlessEventLoop::Queue> queue_;
};
}  // namespace

HeadlessEventLoop::HeadlessEventLoop() : queue_(std::make_shared<Queue>()) {}

HeadlessEventLoop::~HeadlessEventLoop() { queue_->items.close(); }

std::shared_ptr<EventLoopProxy> HeadlessEventLoop::proxy() { return std::make_shared<QueueProxy>(queue_); }

int HeadlessEventLoop::run(std::function<void(RunEvent&)> on_run_event) {
  const auto deliver = [&on_run_event](RunEvent::Kind kind, std::optional<int> code = std::nullopt) {
    RunEvent event;
    event.kind = kind;
    event.exit_code = code;
    on_run_event(event);
    return event;
  };
  deliver(RunEvent::Kind::Ready);
  for (;;) {
    std::optional<Item> taken = queue_->items.wait_take();
    if (!taken) return 0;  // closed under a running loop: nothing is left to run
    Item& item = *taken;
    if (auto* task = std::get_if<std::function<void()>>(&item)) {
      (*task)();
    } else if (auto* exit = std::get_if<ExitItem>(&item)) {
      if (!deliver(RunEvent::Kind::ExitRequested, exit->code).exit_prevented) {
        const int code = exit->code.value_or(0);
        queue_->items.close();
        return code;
      }
    } else {
      deliver(RunEvent::Kind::Reopen);
    }
    deliver(RunEvent::Kind::MainEventsCleared);
  }
}

// Ahead of every queued task: nothing posted earlier runs once the exit is asked for.
void HeadlessEventLoop::request_exit(int code) { queue_->items.push(ExitItem{code}, true); }

void HeadlessEventLoop::post_system_exit() { queue_->items.push(ExitItem{std::nullopt}); }

void HeadlessEventLoop::post_reopen() { queue_->items.push(ReopenItem{}); }

}  // namespace brivel::desktop::runtime
