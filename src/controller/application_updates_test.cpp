// The controller's update step on the real update state: nothing starts while the state is busy
// or holds no update, and an install that runs drops every event.
#include "controller/application_updates.h"

#include <gtest/gtest.h>

#include "controller/fake_controller_ports.h"

namespace brivel::controller {
namespace {

TEST(ApplicationUpdates, TheControllerReadsTheUpdateState) {
  std::shared_ptr<updates::UpdateApplication> app = updates::UpdateApplication::make(updates::UpdateApplication::Parts{});
  ApplicationUpdates port(app);
  FakeController f;
  f.controller.ports.updates = &port;

  f.handle(event::UpdateReady{});  // nothing waits: the refresh goes on
  EXPECT_EQ(f.tray.shown.size(), 1u);
  {
    updates::UpdateApplication::Locked locked = app->update_state();
    locked.state.busy = true;  // a check runs
  }
  EXPECT_EQ(port.start_pending_install(), InstallStart::Busy);
  f.handle(event::Tick{});
  EXPECT_EQ(f.tray.shown.size(), 2u);
  {
    updates::UpdateApplication::Locked locked = app->update_state();
    locked.state.installing = true;
  }
  f.handle(event::Power{false});
  EXPECT_EQ(f.tray.shown.size(), 2u);  // dropped without a refresh
}

}  // namespace
}  // namespace brivel::controller
