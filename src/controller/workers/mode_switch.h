#pragma once
// The joint-mode switch worker: brings the Mac into the joint mode (the corporate Cisco connection
// and the AmneziaWG full tunnel side by side under a recorded session) through the helper's modes
// "routing-install", "join", "prepare" and "on", or back to the standard mode through "reset",
// posting a progress report at every step and one SwitchFinished at the end.
#include <chrono>
#include <cstdint>
#include <memory>

#include "control/operation_context.h"
#include "controller/controller_loop.h"

namespace brivel::controller::workers {

// How often the wait for Amnezia looks for the tunnel. Tests shorten it.
struct SwitchTiming {
  std::chrono::steady_clock::duration amnezia_poll = std::chrono::milliseconds(500);
};

void run_mode_switch(ControllerHandle handle, std::shared_ptr<control::CancelToken> switch_cancel,
                     std::uint64_t generation, bool reset, SwitchTiming timing = {});

}  // namespace brivel::controller::workers
