/*
 * Adapts the evaluation pass to the daemon's state interface and keeps the replaceable factory
 * that makes such states. One object carries the pass's memory, so each pass, the status built
 * after it and the public-site check all look at the same state.
 */
#include "domain_routing/service/routing_pass.h"

#include <utility>

#include "domain_routing/pass/evaluation_pass.h"
#include "domain_routing/service/routing_status_reader.h"

namespace brivel::domain_routing::service {
namespace {

// The evaluation pass with its memory.
class EvaluationPassState final : public RoutingServiceState {
 public:
  Result<std::string> evaluate_routing(const PassContext& context) override {
    control::OperationContext stoppable;
    stoppable.cancel = context.cancel;
    // The guard has to live until the return: while it does, code in the pass can see the cancel
    // token.
    control::OperationContextGuard guard = control::enter_operation_context(std::move(stoppable));
    return pass::evaluate_routing(state_, context.uid, context.since_start);
  }

  settings::Status pass_status(const Result<std::string>& outcome) const override {
    // A clock set before 1970 gives time 0 here instead of an error.
    return pass::pass_status(outcome, state_, now_unix_seconds().value_or(0));
  }

  bool public_sites_failing() const override { return state_.public_sites.failing(); }

 private:
  pass::RoutingServiceState state_;
};

RoutingStateFactory& factory_slot() {
  static RoutingStateFactory factory = [] { return std::make_unique<EvaluationPassState>(); };
  return factory;
}

}  // namespace

// Returns a copy, so a later replacement does not affect a factory already taken.
RoutingStateFactory routing_state_factory() { return factory_slot(); }
void set_routing_state_factory(RoutingStateFactory factory) { factory_slot() = std::move(factory); }

}  // namespace brivel::domain_routing::service
