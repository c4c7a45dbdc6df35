#pragma once
// The seam between the routing daemon's loop and the evaluation pass. The daemon owns one
// RoutingServiceState for its whole life, runs one pass per loop cycle through it, and builds the
// published status from the pass's outcome and that state. Releasing the state (destroying it)
// stops the engine child and the DNS guard and changes nothing else. The daemon runs the evaluation
// pass unless a test puts in its own.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "control/operation_context.h"
#include "core/error.h"
#include "settings/model/routing_status.h"

namespace brivel::domain_routing::service {

// What one pass is handed besides the state.
struct PassContext {
  std::uint32_t uid = 0;
  std::chrono::milliseconds since_start{0};  // the daemon's monotonic clock for the pass's timers
  // Set when the daemon is asked to stop: the pass enters its own 18 s context with this token, so
  // a stop request ends a running pass within its next check.
  std::shared_ptr<control::CancelToken> cancel;
};

class RoutingServiceState {
 public:
  virtual ~RoutingServiceState() = default;

  // One evaluation pass: its status message or its error.
  virtual Result<std::string> evaluate_routing(const PassContext& context) = 0;
  // The status of the pass that just ended (`updated_at` is left to the daemon).
  virtual settings::Status pass_status(const Result<std::string>& outcome) const = 0;
  // The public-site check is failing or recovering: the daemon then waits the short time.
  virtual bool public_sites_failing() const = 0;
};

// Makes the empty state that the daemon's loop starts from.
using RoutingStateFactory = std::function<std::unique_ptr<RoutingServiceState>()>;

// The factory the daemon uses: the evaluation pass unless set_routing_state_factory replaced it.
RoutingStateFactory routing_state_factory();
void set_routing_state_factory(RoutingStateFactory factory);

}  // namespace brivel::domain_routing::service
