/*
 * Connects callbacks on the outside to a controller that handles events one at a time inside a
 * desktop run loop. A context pairs the two ends of one channel with the loop, and handles cloned
 * from it carry the sender and a loop proxy. The send_* functions wrap such a handle in a callback
 * that turns its argument into a ControllerEvent and posts it. run_event_loop then consumes the
 * context, draining the receiver through hooks that pass each event to handle_controller_event.
 */
#include "controller/controller_loop.h"

#include <memory>
#include <mutex>
#include <optional>

#include "controller/loop/run_loop.h"

namespace brivel::controller {

// The context keeps only a pointer to the loop, so the loop must outlive it.
ControllerContext new_controller_context(desktop::runtime::EventLoop& loop) {
  auto [sender, receiver] = desktop::runtime::new_channel<ControllerEvent>();
  return ControllerContext{&loop, std::move(sender), std::move(receiver)};
}

ControllerHandle clone_controller_handle(const ControllerContext& context) {
  return ControllerHandle(context.sender, context.loop->proxy());
}

namespace {

ControllerEvent update_event(bool installed) {
  if (installed) return event::UpdateInstalled{};
  return event::UpdateReady{};
}

// Posts `make(argument)` through a handle that the first call takes away.
template <class Argument, class Make>
std::function<void(Argument)> once(ControllerHandle handle, Make make) {
  // std::function may be copied, so the slot and mutex are shared: one call uses up the handle for
  // all copies.
  auto slot = std::make_shared<std::optional<ControllerHandle>>(std::move(handle));
  auto mutex = std::make_shared<std::mutex>();
  return [slot, mutex, make](Argument argument) {
    std::optional<ControllerHandle> taken;
    {
      // Swapping under the lock lets just one of several concurrent callers get the handle; the
      // post itself runs after the lock is released.
      std::lock_guard lock(*mutex);
      taken.swap(*slot);
    }
    // A second call finds the slot empty and drops its argument silently.
    if (taken) taken->post(make(std::move(argument)));
  };
}

}  // namespace

std::function<void(std::string)> send_action(ControllerHandle handle) {
  return [handle = std::move(handle)](std::string id) { handle.post(event::Action{std::move(id)}); };
}

std::function<void(event::Notification)> send_notification_event(ControllerHandle handle) {
  return [handle = std::move(handle)](event::Notification notification) { handle.post(std::move(notification)); };
}

std::function<void(bool)> send_update_event(ControllerHandle handle) {
  return [handle = std::move(handle)](bool installed) { handle.post(update_event(installed)); };
}

std::function<void(std::string)> send_action_once(ControllerHandle handle) {
  return once<std::string>(std::move(handle), [](std::string id) { return ControllerEvent(event::Action{std::move(id)}); });
}

std::function<void(event::Notification)> send_notification_event_once(ControllerHandle handle) {
  return once<event::Notification>(std::move(handle),
                                   [](event::Notification notification) { return ControllerEvent(std::move(notification)); });
}

std::function<void(bool)> send_update_event_once(ControllerHandle handle) {
  return once<bool>(std::move(handle), [](bool installed) { return update_event(installed); });
}

Result<void> run_event_loop(ControllerContext context, Controller controller, std::function<void()> reopen) {
  const ControllerHandle own = clone_controller_handle(context);
  // Must be set before the controller is moved into shared ownership below.
  controller.ports.post = [own](ControllerEvent event) { own.post(std::move(event)); };
  // The run loop's callbacks own the state and the receiving end from here on.
  auto owned = std::make_shared<Controller>(std::move(controller));
  auto receiver = std::make_shared<desktop::runtime::Receiver<ControllerEvent>>(std::move(context.receiver));
  desktop::runtime::RunLoopHooks hooks;
  hooks.handle_tick = [owned](desktop::runtime::Wake& wake) { handle_controller_event(*owned, event::Tick{}, wake); };
  // Takes at most one event per call; false means none was taken, so with two queued, calls yield
  // true, true, false.
  hooks.handle_next = [owned, receiver](desktop::runtime::Wake& wake) {
    std::optional<ControllerEvent> next = receiver->try_take();
    if (!next) return false;
    handle_controller_event(*owned, std::move(*next), wake);
    return true;
  };
  hooks.reopen = std::move(reopen);
  // Cloning still works after the receiver was moved out, since it reads only the sender and the
  // loop.
  const ControllerHandle timer = clone_controller_handle(context);
  hooks.post_tick = [timer] { return timer.post(event::Tick{}); };
  return desktop::runtime::run_event_loop(*context.loop, std::move(hooks));
}

}  // namespace brivel::controller
