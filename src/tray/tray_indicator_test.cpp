/*
 * Drives the tray indicator with a fake item, clock, frame ticker and motion setting, so every
 * effect can be read back as a plain value or a call count. The tests follow the order of use:
 * install, show states, remove. The call counts tell a real change on the item from a repeated
 * call that should leave it alone. The tooltip and the start menu are checked without the fixture,
 * as they need no item.
 */
#include "tray/tray_indicator.h"

#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/fake_clock.h"
#include "tray/fake_tray_item.h"

namespace brivel::tray {
namespace {

// The tail of every tooltip expected below. It begins with a newline, so the hint stands on a line
// of its own under the texts.
constexpr const char* kHint = "\nНажмите на значок, чтобы открыть меню";

// The fixture's members outlive an indicator made inside a test body, which keeps the rule that
// the clock and the item must outlive it.
class TrayIndicatorTest : public ::testing::Test {
 protected:
  // Each call makes new ticker and motion objects over the shared records. The indicator takes
  // ownership of the objects, while the tests go on reading ticker_ and motion_.
  SpinnerServices services() {
    return {&clock_, std::make_unique<FakeFrameTicker>(ticker_), std::make_unique<FakeMotionSetting>(motion_)};
  }
  // Uses EXPECT because GoogleTest's ASSERT macros only work in functions that return void.
  TrayIndicator installed() {
    Result<TrayIndicator> indicator = install_spinner(item_, services());
    EXPECT_TRUE(indicator) << indicator.error().chain();
    return std::move(*indicator);
  }

  platform::FakeClock clock_;
  FakeFrameTicker::Shared ticker_;
  FakeMotionSetting::Shared motion_;
  FakeTrayItem item_;
};

TEST_F(TrayIndicatorTest, InstallRefusesWithoutItemButtonOrMainThread) {
  item_.button = false;
  EXPECT_EQ(install_spinner(item_, services()).error().chain(), "Нет кнопки строки меню");
  // The button is still missing here, so the changed message also shows that the item is checked
  // before its button.
  item_.status_item = false;
  EXPECT_EQ(install_spinner(item_, services()).error().chain(), "Нет значка строки меню");
  item_.status_item = item_.button = true;
  std::optional<std::string> off_main;
  // The item is whole again, so the thread is the only reason left to refuse. The join makes
  // off_main ready to read.
  std::thread([&] {
    Result<TrayIndicator> result = install_spinner(item_, services());
    off_main = result ? "installed" : result.error().chain();
  }).join();
  EXPECT_EQ(off_main, "Значок обновляется в главном потоке");
  // A successful install sets this label, so an empty one shows that the refusals left the item
  // alone.
  EXPECT_EQ(item_.accessibility_label, "");
}

TEST_F(TrayIndicatorTest, InstallDrawsTheTenIconsAndLeavesTheItemsImage) {
  TrayIndicator indicator = installed();
  EXPECT_EQ(item_.accessibility_label, "Brivel");
  EXPECT_EQ(item_.image_calls, 0);
  EXPECT_TRUE(item_.frames.empty());  // the indicator starts hidden
  // None differs from both real variants, so the first show draws an icon even for VpnOff, which
  // is already the default shown_state.
  EXPECT_EQ(indicator.shown_variant, ShownVariant::None);
  ASSERT_EQ(indicator.icons.size(), 5u);
  // The vector is indexed by the enum's value, 0 to 4: five pairs make the ten icons.
  for (TrayState state : kTrayStates) {
    EXPECT_EQ(indicator.icons[static_cast<std::size_t>(state)].plain, render_tray_icon(state, false));
    EXPECT_EQ(indicator.icons[static_cast<std::size_t>(state)].activity, render_tray_icon(state, true));
  }
}

TEST(TrayTooltip, ActivityStandsOnceOrFirstBeforeTheStatus) {
  EXPECT_EQ(tray_tooltip(std::nullopt, "VPN отключены"), std::string("VPN отключены") + kHint);
  EXPECT_EQ(tray_tooltip("Проверяю подключения…", "Проверяю подключения…"),
            std::string("Проверяю подключения…") + kHint);
  EXPECT_EQ(tray_tooltip("Проверяю подключения…", "Оба VPN подключены"),
            std::string("Проверяю подключения…\nОба VPN подключены") + kHint);
  // An empty text is still an activity, unlike nullopt, so it leaves its own empty first line.
  EXPECT_EQ(tray_tooltip(std::string(), "x"), std::string("\nx") + kHint);
}

TEST_F(TrayIndicatorTest, ShowsIconIndicatorAndTooltipAndRepeatsNothing) {
  TrayIndicator indicator = installed();
  show_tray_state(indicator, item_, TrayState::VpnOff, "Проверяю подключения…", "Проверяю подключения…");
  EXPECT_EQ(item_.image, render_tray_icon(TrayState::VpnOff, true));
  ASSERT_TRUE(item_.frame.has_value());  // the indicator runs
  EXPECT_TRUE(ticker_.running);
  EXPECT_EQ(item_.tooltip, std::string("Проверяю подключения…") + kHint);
  EXPECT_EQ(item_.accessibility_help, item_.tooltip);

  // Counts taken after the first show; the identical second call must leave both as they are, and
  // the ticker must not start again.
  const int images = item_.image_calls, tooltips = item_.tooltip_calls;
  show_tray_state(indicator, item_, TrayState::VpnOff, "Проверяю подключения…", "Проверяю подключения…");
  EXPECT_EQ(item_.image_calls, images);
  EXPECT_EQ(item_.tooltip_calls, tooltips);
  EXPECT_EQ(ticker_.starts, 1);

  // Only the texts change: the tooltip is replaced, not the image.
  show_tray_state(indicator, item_, TrayState::VpnOff, "Загружаю список подключений…", "Проверяю подключения…");
  EXPECT_EQ(item_.image_calls, images);
  EXPECT_EQ(item_.tooltip, std::string("Загружаю список подключений…\nПроверяю подключения…") + kHint);

  // A new state without activity: its plain icon, the indicator hidden in the state's tone.
  show_tray_state(indicator, item_, TrayState::BothConfirmed, std::nullopt, "Оба VPN подключены · доменные правила подтверждены");
  EXPECT_EQ(item_.image, render_tray_icon(TrayState::BothConfirmed, false));
  EXPECT_EQ(item_.frame, std::nullopt);
  EXPECT_FALSE(ticker_.running);
  // The tone follows the new state although the indicator is hidden.
  EXPECT_EQ(indicator.view->tone(), TrayState::BothConfirmed);
  EXPECT_EQ(indicator.shown_state, TrayState::BothConfirmed);
  EXPECT_EQ(indicator.shown_variant, ShownVariant::Plain);
}

TEST_F(TrayIndicatorTest, ARefusedImageIsTriedAgainAtTheNextCall) {
  TrayIndicator indicator = installed();
  item_.refuse_images = true;
  show_tray_state(indicator, item_, TrayState::AmneziaOnly, std::nullopt, "Подключена только AmneziaVPN");
  // The refused image is not recorded as shown. That is why the second call, with the same
  // arguments, does not count as a repeat.
  EXPECT_EQ(indicator.shown_variant, ShownVariant::None);
  EXPECT_EQ(item_.image, std::nullopt);
  item_.refuse_images = false;
  show_tray_state(indicator, item_, TrayState::AmneziaOnly, std::nullopt, "Подключена только AmneziaVPN");
  EXPECT_EQ(item_.image, render_tray_icon(TrayState::AmneziaOnly, false));
  // The refused attempt counts too: one refused, one accepted.
  EXPECT_EQ(item_.image_calls, 2);
}

TEST_F(TrayIndicatorTest, RemoveStopsTheIndicatorAndFreesTheIcons) {
  TrayIndicator indicator = installed();
  show_tray_state(indicator, item_, TrayState::CiscoOnly, "Проверяю подключения…", "Подключён корпоративный VPN");
  remove_spinner(indicator, item_);
  EXPECT_FALSE(ticker_.running);
  EXPECT_EQ(item_.frame, std::nullopt);
  // Removal must also drop the motion listener, or the setting could still call into an indicator
  // that is gone.
  EXPECT_EQ(motion_.listener, nullptr);
  EXPECT_TRUE(indicator.icons.empty());
  EXPECT_EQ(indicator.last_tooltip, "");
  const int images = item_.image_calls;
  show_tray_state(indicator, item_, TrayState::AmneziaOnly, std::nullopt, "Подключена только AmneziaVPN");  // a late call does nothing
  EXPECT_EQ(item_.image_calls, images);
}

TEST(MenuBarMenu, HasTheItemsInOrder) {
  // Only the power item's title comes from the argument. The ids matter as much as the titles,
  // since clicks are delivered by id.
  const std::vector<MenuEntry> menu = menu_bar_menu("Запустить службу");
  ASSERT_EQ(menu.size(), 4u);
  EXPECT_EQ(menu[0], (MenuEntry{"settings", "Открыть Brivel…", true}));
  EXPECT_EQ(menu[1], (MenuEntry{"power", "Запустить службу", true}));
  EXPECT_TRUE(menu[2].is_separator());
  EXPECT_EQ(menu[3], (MenuEntry{"quit", "Выйти из приложения", true}));
}

}  // namespace
}  // namespace brivel::tray
