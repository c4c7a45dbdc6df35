// The controller's refresh on the real indicator over a recorded menu-bar item.
#include "controller/indicator_tray.h"

#include <gtest/gtest.h>

#include "controller/fake_controller_ports.h"
#include "tray/fake_tray_item.h"

namespace brivel::controller {
namespace {

// Sends two Ticks through a fake controller, first with an operation running and then with the
// service stopped, and checks what the tray leaves on the fake item and the indicator. The
// controller gets only the tray's address, and the tray is built from the indicator and the item,
// so they are declared in that order and the controller is destroyed first.
TEST(IndicatorTray, TheRefreshReachesTheItemsMenuTooltipAndIndicator) {
  tray::FakeTrayItem item;
  tray::FakeFrameTicker::Shared ticker;
  tray::FakeMotionSetting::Shared motion;
  platform::FakeClock spinner_clock;
  Result<tray::TrayIndicator> installed = tray::install_spinner(
      item, {&spinner_clock, std::make_unique<tray::FakeFrameTicker>(ticker),
             std::make_unique<tray::FakeMotionSetting>(motion)});
  ASSERT_TRUE(installed) << installed.error().chain();
  IndicatorTray tray(*installed, item);

  FakeController f;
  f.controller.ports.tray = &tray;
  f.state().operation_running = true;  // a routing automation runs
  f.handle(event::Tick{});
  EXPECT_EQ(item.menu_title("power"), "Остановить службу");
  EXPECT_EQ(item.tooltip,
            "Настраиваю доменную маршрутизацию…\nVPN отключены\nПроверяю подключения…\n"
            "Нажмите на значок, чтобы открыть меню");
  EXPECT_EQ(installed->shown_variant, tray::ShownVariant::Activity);

  // The same item serves both passes, so the second Tick must replace the old texts: the tooltip
  // shrinks from four lines to two.
  f.state().operation_running = false;
  f.state().power_state = settings::PowerState::Stopped;
  f.handle(event::Tick{});
  EXPECT_EQ(item.menu_title("power"), "Запустить службу");
  EXPECT_EQ(item.tooltip, "Brivel выключена\nНажмите на значок, чтобы открыть меню");
  EXPECT_EQ(installed->shown_variant, tray::ShownVariant::Plain);
  tray::remove_spinner(*installed, item);
}

}  // namespace
}  // namespace brivel::controller
