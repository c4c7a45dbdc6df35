#pragma once
// Test doubles for code above the menu-bar item: a TrayItem that records what it is given, a
// ticker the test fires by hand and a motion setting the test flips. Single-threaded, like the item.
#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tray/spinner_view.h"
#include "tray/tray_item.h"

namespace brivel::tray {

class FakeTrayItem final : public TrayItem {
 public:
  explicit FakeTrayItem(std::vector<MenuEntry> entries = menu_bar_menu("Запустить службу"))
      : menu(std::move(entries)) {}

  bool has_status_item() const override { return status_item; }
  bool has_button() const override { return button; }
  Result<void> set_image(const TrayIconImage& given) override {
    ++image_calls;
    if (refuse_images) return fail("Изображение не принято");
    image = given;
    return {};
  }
  void set_indicator_frame(std::optional<TrayIconImage> given) override {
    frames.push_back(given);
    frame = std::move(given);
  }
  void set_tooltip(const std::string& text) override {
    ++tooltip_calls;
    tooltip = text;
  }
  void set_accessibility_label(const std::string& text) override { accessibility_label = text; }
  void set_accessibility_help(const std::string& text) override { accessibility_help = text; }
  void set_menu_title(std::string_view id, const std::string& title) override {
    if (MenuEntry* entry = find(id)) entry->title = title;
  }
  void set_menu_enabled(std::string_view id, bool enabled) override {
    if (MenuEntry* entry = find(id)) entry->enabled = enabled;
  }
  std::string menu_title(std::string_view id) const override {
    const MenuEntry* entry = const_cast<FakeTrayItem*>(this)->find(id);
    return entry ? entry->title : std::string();
  }

  bool status_item = true;
  bool button = true;
  bool refuse_images = false;
  std::optional<TrayIconImage> image;
  std::optional<TrayIconImage> frame;
  std::vector<std::optional<TrayIconImage>> frames;  // every frame given, in order
  std::string tooltip, accessibility_label, accessibility_help;
  int image_calls = 0, tooltip_calls = 0;
  std::vector<MenuEntry> menu;

 private:
  MenuEntry* find(std::string_view id) {
    auto it = std::find_if(menu.begin(), menu.end(), [&](const MenuEntry& e) { return !id.empty() && e.id == id; });
    return it == menu.end() ? nullptr : &*it;
  }
};

// Ticks only when the test calls fire(); `running` and `period` say what the view asked for.
class FakeFrameTicker final : public FrameTicker {
 public:
  struct Shared {
    bool running = false;
    int starts = 0;
    std::chrono::milliseconds period{0};
    std::function<void()> tick;
  };
  explicit FakeFrameTicker(Shared& shared) : shared_(shared) {}
  void start(std::chrono::milliseconds period, std::function<void()> tick) override {
    shared_.running = true;
    ++shared_.starts;
    shared_.period = period;
    shared_.tick = std::move(tick);
  }
  void stop() override {
    shared_.running = false;
    shared_.tick = nullptr;
  }

 private:
  Shared& shared_;
};

class FakeMotionSetting final : public MotionSetting {
 public:
  struct Shared {
    bool reduce = false;
    std::function<void()> listener;
    // Changes the choice and tells the listener, as the desktop does.
    void set(bool value) {
      reduce = value;
      if (listener) listener();
    }
  };
  explicit FakeMotionSetting(Shared& shared) : shared_(shared) {}
  bool reduce_motion() override { return shared_.reduce; }
  void on_change(std::function<void()> listener) override { shared_.listener = std::move(listener); }

 private:
  Shared& shared_;
};

}  // namespace brivel::tray
