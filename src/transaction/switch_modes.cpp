/*
 * Binds the helper's mode names to the switch journal's rollback, each handler taking the uid from
 * its invocation; "off" and "reset" share one handler.
 */
#include "transaction/switch_modes.h"

#include "operation/helper_side.h"
#include "transaction/rollback.h"

namespace brivel::transaction {

void register_switch_modes() {
  auto reset = [](const operation::HelperInvocation& invocation) { return reset_switch(invocation.uid); };
  operation::register_helper_mode("off", reset);
  operation::register_helper_mode("reset", reset);
  operation::register_helper_mode("prepare", [](const operation::HelperInvocation& invocation) -> Result<void> {
    // Checked before prepare_switch runs, so a missing profile fails the mode early.
    Result<config::Config> profile = operation::require_profile(invocation);
    if (!profile) return fail(profile.error());
    return prepare_switch(invocation.uid, *profile);
  });
}

}  // namespace brivel::transaction
