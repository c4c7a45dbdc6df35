#pragma once
// The controller channel: an unbounded first-in-first-out queue with any number of senders and one
// receiver on the main thread, and the handle that posts into it and wakes the main loop. Posting
// never blocks; it fails only once the receiver or the loop is gone, which is how monitors, workers
// and the timer learn that the controller has ended. Senders and handles are thread-safe and
// copyable; the receiver is moved, never copied, and lives on the main thread.
#include <memory>
#include <optional>
#include <utility>

#include "controller/loop/event_loop.h"
#include "desktop/shell/task_queue.h"

namespace brivel::desktop::runtime {

template <class Event>
class ChannelCore {
 public:
  bool push(Event event) { return queue_.push(std::move(event)) != Pushed::Closed; }
  std::optional<Event> try_take() { return queue_.try_take(); }
  void close() { queue_.close(); }

 private:
  TaskQueue<Event> queue_;
};

template <class Event>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<ChannelCore<Event>> core) : core_(std::move(core)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept = default;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() {
    if (core_) core_->close();
  }
  // Never waits.
  std::optional<Event> try_take() { return core_->try_take(); }

 private:
  std::shared_ptr<ChannelCore<Event>> core_;
};

template <class Event>
class Sender {
 public:
  explicit Sender(std::shared_ptr<ChannelCore<Event>> core) : core_(std::move(core)) {}
  // False when the receiver is gone; the event is dropped.
  bool send(Event event) const { return core_->push(std::move(event)); }

 private:
  std::shared_ptr<ChannelCore<Event>> core_;
};

template <class Event>
std::pair<Sender<Event>, Receiver<Event>> new_channel() {
  auto core = std::make_shared<ChannelCore<Event>>();
  return {Sender<Event>(core), Receiver<Event>(core)};
}

// The sending end with the loop's proxy. Every monitor, worker, closure and the timer owns a copy.
template <class Event>
class Handle {
 public:
  Handle(Sender<Event> sender, std::shared_ptr<EventLoopProxy> proxy)
      : sender_(std::move(sender)), proxy_(std::move(proxy)) {}

  // Puts the event into the channel and wakes the main loop with an empty task. False when the
  // receiver or the loop is gone; the caller (a monitor, the timer) then ends.
  bool post(Event event) const { return sender_.send(std::move(event)) && wake_main_loop(); }
  bool wake_main_loop() const {
    return proxy_->post([] {}).has_value();
  }

 private:
  Sender<Event> sender_;
  std::shared_ptr<EventLoopProxy> proxy_;
};

}  // namespace brivel::desktop::runtime
