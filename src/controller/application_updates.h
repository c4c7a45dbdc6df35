#pragma once
// The controller's UpdatePort on the application's update state. Main thread, inside a pass; the
// update application is shared with its own threads and lives as long as the last of them.
#include <memory>

#include "controller/controller_ports.h"
#include "updates/update_application.h"

namespace brivel::controller {

class ApplicationUpdates final : public UpdatePort {
 public:
  explicit ApplicationUpdates(std::shared_ptr<updates::UpdateApplication> app) : app_(std::move(app)) {}

  bool installing() override { return updates::installing(*app_); }
  InstallStart start_pending_install() override {
    switch (updates::start_pending_install(app_)) {
      case updates::InstallStart::Busy: return InstallStart::Busy;
      case updates::InstallStart::BusyInstalling: return InstallStart::BusyInstalling;
      case updates::InstallStart::NothingPending: return InstallStart::NothingPending;
      case updates::InstallStart::Started: return InstallStart::Started;
    }
    return InstallStart::NothingPending;
  }

 private:
  std::shared_ptr<updates::UpdateApplication> app_;
};

}  // namespace brivel::controller
