#pragma once
// TrayItem: the application's item in the menu bar (on Linux a StatusNotifierItem with a
// com.canonical.dbusmenu menu): an icon, the activity indicator's frame over it, a tooltip and a
// menu of items with ids and titles whose clicks are delivered by id. Created, used and destroyed
// on the main thread only; the click handler is called there too.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "tray/tray_icon.h"

namespace brivel::tray {

struct MenuEntry {
  std::string id;  // empty for a separator
  std::string title;
  bool enabled = true;

  bool is_separator() const { return id.empty(); }
  bool operator==(const MenuEntry&) const = default;
};

// The menu-bar menu at start; the power item's title comes from the power state.
std::vector<MenuEntry> menu_bar_menu(std::string power_title);

class TrayItem {
 public:
  virtual ~TrayItem() = default;

  // False when the platform could not make the status item, or it has no button; the item then
  // only keeps what it is given.
  virtual bool has_status_item() const = 0;
  virtual bool has_button() const = 0;

  // Shown as it is, never as a template image. An error when the platform refused it.
  virtual Result<void> set_image(const TrayIconImage& image) = 0;
  // The activity indicator's frame, laid over the image; nothing removes it.
  virtual void set_indicator_frame(std::optional<TrayIconImage> frame) = 0;
  virtual void set_tooltip(const std::string& text) = 0;
  virtual void set_accessibility_label(const std::string& text) = 0;
  virtual void set_accessibility_help(const std::string& text) = 0;

  // An unknown id changes nothing; the title of an unknown id is empty.
  virtual void set_menu_title(std::string_view id, const std::string& title) = 0;
  virtual void set_menu_enabled(std::string_view id, bool enabled) = 0;
  virtual std::string menu_title(std::string_view id) const = 0;
};

// What the item starts with.
struct TrayItemSetup {
  TrayIconImage image;
  std::string tooltip;
  std::vector<MenuEntry> menu;
  std::function<void(const std::string& id)> on_click;
};

}  // namespace brivel::tray
