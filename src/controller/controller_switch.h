#pragma once
// The controller's side of the joint-mode switch: starting the switch worker, its progress, the
// joint-session monitor's client status and the switch's end. Main thread, inside a pass, for
// events the pass accepted.
#include "controller/controller_handlers.h"

namespace brivel::controller {

PassEnd handle_switch(Controller& controller, const event::Switch& event);
void handle_switch_progress(Controller& controller, event::SwitchProgress& event);
void handle_client_status(Controller& controller, const event::ClientStatus& event);
PassEnd handle_switch_finished(Controller& controller, event::SwitchFinished& event);

}  // namespace brivel::controller
