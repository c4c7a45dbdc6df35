#pragma once
// TaskQueue: the first-in-first-out queue every event loop of the application posts into, from any
// thread, and drains on its own. Once closed it takes nothing more. What it holds is destroyed
// outside its lock: a task may own something whose destructor posts again (an unanswered Reply
// does), and that post must find the lock free.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace brivel::desktop {

enum class Pushed { Closed, First, Queued };  // First: the queue was empty before

template <class Item>
class TaskQueue {
 public:
  // `front` puts the item ahead of everything queued. A refused item is destroyed after the lock
  // is released, on return.
  Pushed push(Item item, bool front = false) {
    return push_then(std::move(item), [](Pushed) {}, front);
  }

  // As push, and `wake(pushed)` runs under the lock once the item is queued, so that a loop's wake-up
  // cannot race the loop's end (a closed queue means its descriptor may be gone).
  template <class Wake>
  Pushed push_then(Item item, Wake&& wake, bool front = false) {
    Pushed pushed = Pushed::Closed;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return pushed;
      pushed = items_.empty() ? Pushed::First : Pushed::Queued;
      if (front) {
        items_.push_front(std::move(item));
      } else {
        items_.push_back(std::move(item));
      }
      wake(pushed);
    }
    ready_.notify_one();
    return pushed;
  }

  std::optional<Item> try_take() {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return std::nullopt;
    Item item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  // Waits for an item; none once the queue is closed and empty.
  std::optional<Item> wait_take() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return !items_.empty() || closed_; });
    if (items_.empty()) return std::nullopt;
    Item item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  // Returns when an item is queued, the queue is closed or `limit` has passed.
  template <class Rep, class Period>
  void wait_for(std::chrono::duration<Rep, Period> limit) {
    std::unique_lock lock(mutex_);
    ready_.wait_for(lock, limit, [this] { return !items_.empty() || closed_; });
  }

  // Refuses every later push and destroys what is queued, outside the lock.
  void close() {
    std::deque<Item> dropped;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      dropped.swap(items_);
    }
    ready_.notify_all();
  }

  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Item> items_;
  bool closed_ = false;
};

}  // namespace brivel::desktop
