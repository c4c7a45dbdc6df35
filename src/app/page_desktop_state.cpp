/*
 * Gathers what a Snapshot needs besides the controller state, then has the controller assemble it.
 * StoreDesktop knows nothing of those inputs: it calls the builder it was given and passes the
 * result to the shell. The page builder reads its sources anew on each call and keeps only a
 * reference to the shell, which must outlive it.
 */
#include "app/page_desktop_state.h"

#include <optional>
#include <string>

#include "core/product.h"
#include "desktop/client_icon/client_icon.h"
#include "desktop/desktop_state_event.h"
#include "desktop/store.h"
#include "domain_routing/service/install.h"
#include "network/vpn_clients/vpn_catalogue.h"
#include "platform/clock.h"
#include "controller/snapshot_assembly.h"

namespace brivel::app {
namespace {

// Returns a copy, so the guard ends here and the Store is not held locked during the repair check
// and the icon look-ups. A failed lock and a Store without saved rules give the same empty rules.
settings::DirectRules saved_rules(desktop::Shell& shell) {
  Result<desktop::DesktopState::Guard> store = desktop::desktop_state(shell).lock();
  if (!store || !(*store)->direct_rules) return {};
  return *(*store)->direct_rules;
}

}  // namespace

// No value means that the Store could not be locked, which is not the same answer as false.
std::optional<bool> StoreDesktop::settings_dirty() {
  Result<desktop::DesktopState::Guard> store = desktop::desktop_state(shell_).lock();
  if (!store) return std::nullopt;
  return (*store)->dirty;
}

void StoreDesktop::emit_desktop_state(const controller::ControllerState& state, const controller::PowerTexts& power, bool full) {
  desktop::emit_desktop_state(shell_, build_(state, power, full));
}

StoreDesktop::SnapshotBuilder page_snapshot_builder(desktop::Shell& shell) {
  return [&shell](const controller::ControllerState& state, const controller::PowerTexts& power, bool full) {
    const platform::Clock& clock = platform::real_clock();
    controller::SnapshotInputs inputs;
    inputs.now = clock.monotonic_now();
    inputs.wall_now = clock.wall_now();
    inputs.saved_rules = saved_rules(shell);
    // The repair check reads the installed service: only worth it when its answer is shown.
    if (state.routing_enabled && state.status.version == kVersion) {
      inputs.routing_needs_repair = domain_routing::service::routing_needs_repair();
    }
    inputs.icon_of = [](const network::VpnClient& client) {
      return desktop::client_icon_url(client, desktop::icon_cache_folder()).icon;
    };
    // Without a catalogue entry amnezia_icon keeps its default.
    if (std::optional<network::VpnClient> amnezia = network::find_catalogue_client("AmneziaVPN")) {
      inputs.amnezia_icon = desktop::client_icon_url(*amnezia, desktop::icon_cache_folder()).icon;
    }
    return controller::build_snapshot(state, power, full, inputs);
  };
}

}  // namespace brivel::app
