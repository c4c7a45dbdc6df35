#include "domain_routing/service/routing_pass.h"

#include <utility>

#include "control/tool_runner.h"
#include "core/product.h"
#include "domain_routing/direct_rules_file.h"
#include "platform/tools.h"
#include "profiles/profile_store.h"

namespace brivel::domain_routing::service {
namespace {

// Stands in for the evaluation pass until it is linked: within the pass's own bounded context it
// looks at the VPN services once (so a slow program slows it as it would the real pass) and takes
// the user's direct rules as the applied ones.
class IdleRoutingState final : public RoutingServiceState {
 public:
  explicit IdleRoutingState(std::string message) : message_(std::move(message)) {}

  Result<std::string> evaluate_routing(const PassContext& context) override {
    control::OperationContext bounded = control::fresh_operation_context(std::chrono::seconds(18), std::chrono::seconds(3));
    bounded.cancel = context.cancel;
    control::OperationContextGuard guard = control::enter_operation_context(std::move(bounded));
    if (Result<std::string> listed = control::run_tool_text(tools::kScutil, {"--nc", "list"}); !listed) {
      return fail(listed.error());
    }
    Result<std::filesystem::path> folder = profiles::locate_user_data_dir(context.uid);
    if (!folder) return fail(folder.error());
    Result<settings::DirectRules> rules = load_direct_rules(*folder / kDirectRulesFile);
    if (!rules) return fail(rules.error());
    applied_ = std::move(*rules);
    return message_;
  }

  settings::Status pass_status(const Result<std::string>& outcome) const override {
    settings::Status status;
    status.version = std::string(kVersion);
    status.ready = outcome.has_value();
    status.message = outcome ? *outcome : outcome.error().chain() + " · служба повторит проверку";
    if (outcome) status.applied_rules = applied_;
    return status;
  }

  bool public_sites_failing() const override { return false; }

 private:
  std::string message_;
  std::optional<settings::DirectRules> applied_;
};

RoutingStateFactory& factory_slot() {
  static RoutingStateFactory factory = [] { return make_idle_routing_state("Служба маршрутизации работает"); };
  return factory;
}

}  // namespace

RoutingStateFactory routing_state_factory() { return factory_slot(); }
void set_routing_state_factory(RoutingStateFactory factory) { factory_slot() = std::move(factory); }

std::unique_ptr<RoutingServiceState> make_idle_routing_state(std::string message) {
  return std::make_unique<IdleRoutingState>(std::move(message));
}

}  // namespace brivel::domain_routing::service
