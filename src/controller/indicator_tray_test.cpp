// The controller's refresh on the real indicator over a recorded menu-bar item.
#include "controller/indicator_tray.h"

#include <gtest/gtest.h>

#include "controller/fake_controller_ports.h"
#include "tray/fake_tray_item.h"

namespace brivel::tray {
namespace {

TEST(IndicatorTray, TheRefreshReachesTheItemsMenuTooltipAndIndicator) {
  indicator::FakeTrayItem item;
  indicator::FakeFrameTicker::Shared ticker;
  indicator::FakeMotionSetting::Shared motion;
  platform::FakeClock spinner_clock;
  Result<indicator::TrayIndicator> installed = indicator::install_spinner(
      item, {&spinner_clock, std::make_unique<indicator::FakeFrameTicker>(ticker),
             std::make_unique<indicator::FakeMotionSetting>(motion)});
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
  EXPECT_EQ(installed->shown_variant, indicator::ShownVariant::Activity);

  f.state().operation_running = false;
  f.state().power_state = settings::PowerState::Stopped;
  f.handle(event::Tick{});
  EXPECT_EQ(item.menu_title("power"), "Запустить службу");
  EXPECT_EQ(item.tooltip, "Brivel выключена\nНажмите на значок, чтобы открыть меню");
  EXPECT_EQ(installed->shown_variant, indicator::ShownVariant::Plain);
  indicator::remove_spinner(*installed, item);
}

}  // namespace
}  // namespace brivel::tray
