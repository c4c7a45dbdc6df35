#pragma once
// The start of the menu-bar application: checks the user's files, takes the single-instance lock
// "app.lock" in the data folder, builds the controller's channel and state, posts the start-up
// events and runs the loop until the application exits. Main thread, once per process.
#include <functional>
#include <optional>
#include <string_view>

#include "core/error.h"
#include "controller/loop/event_loop.h"
#include "settings/model/application_location.h"
#include "settings/model/routing_records.h"
#include "controller/controller_loop.h"

namespace brivel::controller {

inline constexpr std::string_view kAlreadyRunning = "Brivel уже запущен";
inline constexpr std::string_view kAppLockFile = "app.lock";
inline constexpr std::string_view kDeferralMarker = "routing-authorization-deferred";

// The routing service's power state; an error names the file it came from.
Result<settings::PowerState> read_power_file();

// The controller with its start values and its channel, the start-up events already posted.
struct PreparedStart {
  Controller controller;
  ControllerContext context;
};

using LocateBundle = std::function<Result<settings::ApplicationLocation>()>;
// Builds the web-view application once the lock is held and gives the loop the controller runs on;
// it lives until the process ends.
using BuildApplication = std::function<Result<desktop::runtime::EventLoop*>()>;

// Every step of the start before the run loop, in order; `locate` finds the application bundle.
// The ports that need a running loop are set by the caller (app/menu_bar_application.cpp).
Result<PreparedStart> prepare_application(std::optional<std::string_view> option, desktop::runtime::EventLoop& loop,
                                          const LocateBundle& locate);
Result<PreparedStart> prepare_application(std::optional<std::string_view> option, const BuildApplication& build,
                                          const LocateBundle& locate);

}  // namespace brivel::controller
