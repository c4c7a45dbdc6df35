#pragma once
// The handlers of the event kinds, called by the pass for an event its state accepts. Main thread.
#include <functional>
#include <optional>
#include <string>

#include "operation/operation_reports.h"
#include "controller/controller.h"

namespace brivel::controller {

// Now: the pass ends without the refresh (the exit after a removed bundle, the reset posted after a
// cancelled switch).
enum class PassEnd { Refresh, Now };

PassEnd handle_accepted(Controller& controller, ControllerEvent& event);

// False condition empties the slot; a new key starts it now; the same key keeps the earlier time.
void remember_status_since(std::optional<StatusSince>& slot, bool condition, std::string key, SteadyTime now);

// The outcome of a power change whose worker did not fail, judged by the power state read after it.
// A switch-off that reached stopped removes the session record through `remove_session`.
operation::HelperResult power_change_outcome(bool target_on, settings::PowerState state, std::string text,
                                             const std::function<Result<void>()>& remove_session);

}  // namespace brivel::controller
