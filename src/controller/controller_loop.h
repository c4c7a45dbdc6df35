#pragma once
// The controller on the run loop: its channel of ControllerEvent, the handle every thread posts
// through, and the loop that feeds each event to a pass. Main thread, except the handles.
#include <functional>
#include <utility>

#include "core/error.h"
#include "controller/loop/controller_channel.h"
#include "controller/loop/event_loop.h"
#include "controller/controller.h"

namespace brivel::controller {

using ControllerHandle = desktop::runtime::Handle<ControllerEvent>;

// The channel, made before any thread of the application starts, and the loop it wakes.
struct ControllerContext {
  desktop::runtime::EventLoop* loop = nullptr;
  desktop::runtime::Sender<ControllerEvent> sender;
  desktop::runtime::Receiver<ControllerEvent> receiver;
};

ControllerContext new_controller_context(desktop::runtime::EventLoop& loop);
ControllerHandle clone_controller_handle(const ControllerContext& context);

// The sending closures, each holding its own handle; callable from any thread. A failed post (the
// controller is gone) is dropped silently.
// Action with `id`: the menu-bar menu's clicks, the page's notices, the re-open.
std::function<void(std::string)> send_action(ControllerHandle handle);
// Notification with its answer: the notification delegate's handler.
std::function<void(event::Notification)> send_notification_event(ControllerHandle handle);
// UpdateReady (false) or UpdateInstalled (true): the update state's notifier.
std::function<void(bool)> send_update_event(ControllerHandle handle);
// The same posts, after which the closure lets its handle go; later calls post nothing.
std::function<void(std::string)> send_action_once(ControllerHandle handle);
std::function<void(event::Notification)> send_notification_event_once(ControllerHandle handle);
std::function<void(bool)> send_update_event_once(ControllerHandle handle);

// Runs the loop with `controller` until it ends. The controller's own posts go through a handle of
// the context; a re-open of the application arrives as `reopen`.
Result<void> run_event_loop(ControllerContext context, Controller controller, std::function<void()> reopen);

}  // namespace brivel::controller
