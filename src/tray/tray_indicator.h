#pragma once
// TrayIndicator: the menu-bar item's ten cached state icons, its last tooltip and its activity
// indicator, and the one way the controller shows a tray state on the item. Owned by the
// controller's state; every function runs on the main thread only.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "platform/clock.h"
#include "tray/spinner_view.h"
#include "tray/tray_icon.h"
#include "tray/tray_item.h"

namespace brivel::tray {

struct IconPair {
  TrayIconImage plain;
  TrayIconImage activity;
};

enum class ShownVariant : std::uint8_t { None, Plain, Activity };

struct TrayIndicator {
  std::vector<IconPair> icons;  // states 0 to 4; empty once removed
  std::string last_tooltip;
  std::unique_ptr<SpinnerView> view;
  TrayState shown_state = TrayState::VpnOff;
  ShownVariant shown_variant = ShownVariant::None;
};

// What the activity indicator runs on: the main loop's ticker and the desktop's motion setting in
// the program, fakes in tests. `clock` must outlive the indicator.
struct SpinnerServices {
  const platform::Clock* clock = nullptr;
  std::unique_ptr<FrameTicker> ticker;
  std::unique_ptr<MotionSetting> motion;
};
SpinnerServices desktop_spinner_services();

// Puts the activity indicator on the item and draws the ten icons. `item` must outlive the
// indicator. Errors: "Значок обновляется в главном потоке", "Нет значка строки меню",
// "Нет кнопки строки меню"; nothing is installed then.
Result<TrayIndicator> install_spinner(TrayItem& item, SpinnerServices services);

// The tooltip for an optional activity text and the status text.
std::string tray_tooltip(const std::optional<std::string>& activity, const std::string& status);

// Shows `state` on the item: its icon of the variant, the indicator while there is an
// activity text, and the tooltip; touches the item only where something changed.
void show_tray_state(TrayIndicator& indicator, TrayItem& item, TrayState state,
                     const std::optional<std::string>& activity, const std::string& status);

// Stops and takes away the indicator and frees the icons and the tooltip.
void remove_spinner(TrayIndicator& indicator, TrayItem& item);

}  // namespace brivel::tray
