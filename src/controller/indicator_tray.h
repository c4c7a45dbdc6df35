#pragma once
// The controller's TrayPort on the menu-bar item and its indicator. Both outlive this object; main
// thread only, as the item is.
#include "controller/controller_ports.h"
#include "tray/tray_indicator.h"
#include "tray/tray_item.h"

namespace brivel::controller {

class IndicatorTray final : public TrayPort {
 public:
  IndicatorTray(tray::TrayIndicator& indicator, tray::TrayItem& item)
      : indicator_(indicator), item_(item) {}

  void show_tray_state(TrayState tray_state, std::optional<std::string_view> activity,
                       std::string_view text) override {
    std::optional<std::string> shown;
    if (activity) shown.emplace(*activity);
    tray::show_tray_state(indicator_, item_, tray_state, shown, std::string(text));
  }
  void set_item_enabled(std::string_view id, bool enabled) override { item_.set_menu_enabled(id, enabled); }
  std::string item_title(std::string_view id) const override { return item_.menu_title(id); }
  void set_item_title(std::string_view id, std::string_view title) override {
    item_.set_menu_title(id, std::string(title));
  }

 private:
  tray::TrayIndicator& indicator_;
  tray::TrayItem& item_;
};

}  // namespace brivel::controller
