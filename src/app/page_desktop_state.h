#pragma once
// The controller's desktop port over the shell: each pass's Snapshot goes to the Store and the page.
// Main thread, inside a pass, as every port.
#include <functional>
#include <optional>
#include <utility>

#include "desktop/shell/shell.h"
#include "settings/model/page_snapshot.h"
#include "controller/controller_ports.h"
#include "controller/controller_state.h"

namespace brivel::app {

class StoreDesktop final : public controller::DesktopPort {
 public:
  using SnapshotBuilder = std::function<settings::Snapshot(const controller::ControllerState&, const controller::PowerTexts&, bool)>;
  StoreDesktop(desktop::Shell& shell, SnapshotBuilder build) : shell_(shell), build_(std::move(build)) {}

  std::optional<bool> settings_dirty() override;
  void emit_desktop_state(const controller::ControllerState& state, const controller::PowerTexts& power, bool full) override;

 private:
  desktop::Shell& shell_;
  SnapshotBuilder build_;
};

// The Snapshot from the real clock, the Store's saved rules, the service's repair check and the
// clients' icons.
StoreDesktop::SnapshotBuilder page_snapshot_builder(desktop::Shell& shell);

}  // namespace brivel::app
