/*
 * Drives StoreDesktop with the real page builder over a fake shell that records what is emitted. A
 * test puts rules in the Store or leaves it as it starts, emits once in full, and searches the
 * payload text for the parts it cares about, so the other fields may change freely.
 */
#include "app/page_desktop_state.h"

#include <string>

#include <gtest/gtest.h>

#include "core/product.h"
#include "desktop/desktop_state_event.h"
#include "desktop/desktop_test_support.h"

namespace brivel::app {
namespace {

// The start's desktop port over a shell: what the page receives is a Snapshot built from the
// controller state and the Store's saved rules.
class StoreDesktopTest : public ::testing::Test {
 protected:
  StoreDesktopTest() {
    state_.power_state = settings::PowerState::Running;
    state_.routing_supported = true;
  }
  std::string emit_full() {
    // Drops whatever was recorded earlier, so the count of one below belongs to this call.
    shell_.clear_emitted();
    desktop_.emit_desktop_state(state_, {"Brivel включена", "power-off", false}, true);
    const auto sent = shell_.emitted();
    EXPECT_EQ(sent.size(), 1u);
    // The expectation above does not stop the function; this return keeps sent[0] from being read
    // on an empty list.
    if (sent.size() != 1) return {};
    EXPECT_EQ(sent[0].event, desktop::kDesktopStateEvent);
    return sent[0].payload;
  }

  // Members are built in this order: the shell comes from the fixture, and the port and its
  // builder both refer to the shell.
  desktop::DesktopFixture app_;
  desktop::FakeShell& shell_ = app_.shell();
  StoreDesktop desktop_{shell_, page_snapshot_builder(shell_)};
  controller::ControllerState state_;
};

TEST_F(StoreDesktopTest, ThePageGetsTheSnapshotWithTheStoresSavedRules) {
  app_.with_store([](desktop::Store& store) {
    settings::DirectRules rules;
    rules.zones = {"example.ru"};
    rules.sites = {"a.example.org", "b.example.org"};
    store.direct_rules = rules;
  });
  const std::string payload = emit_full();
  EXPECT_NE(payload.find("example.ru. Точных сайтов: 2. IPv4-адресов: 0."), std::string::npos) << payload;
  EXPECT_NE(payload.find(std::string("\"version\":\"") + std::string(kVersion) + "\""), std::string::npos) << payload;
  EXPECT_NE(payload.find("Brivel включена"), std::string::npos) << payload;
}

TEST_F(StoreDesktopTest, AStoreWithoutSavedRulesGivesEmptyRules) {
  const std::string payload = emit_full();
  EXPECT_NE(payload.find("Точных сайтов: 0. IPv4-адресов: 0."), std::string::npos) << payload;
}

}  // namespace
}  // namespace brivel::app
