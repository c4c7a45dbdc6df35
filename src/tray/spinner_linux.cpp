// The indicator's two desktop services on Linux: a GLib timeout on the main context, and the
// desktop's animation setting read through GSettings.
#include <gio/gio.h>

#include <utility>

#include "tray/spinner_view.h"

namespace brivel::tray {
namespace {

// Owns at most one GLib timeout, which holds a raw pointer to this object; the destructor
// therefore removes it.
class MainLoopFrameTicker final : public FrameTicker {
 public:
  ~MainLoopFrameTicker() override { stop(); }

  void start(std::chrono::milliseconds period, std::function<void()> tick) override {
    // Removes the earlier timeout first, so a restart never leaves two running.
    stop();
    tick_ = std::move(tick);
    source_ = g_timeout_add(static_cast<guint>(period.count()), &MainLoopFrameTicker::on_timeout, this);
  }

  void stop() override {
    // GLib's source ids are above zero, so zero marks "not running" and repeated stops do nothing.
    if (source_ != 0) g_source_remove(source_);
    source_ = 0;
  }

 private:
  static gboolean on_timeout(gpointer self) {
    static_cast<MainLoopFrameTicker*>(self)->tick_();
    // Keeps the timeout alive until stop() removes it.
    return G_SOURCE_CONTINUE;
  }

  std::function<void()> tick_;
  guint source_ = 0;
};

constexpr const char* kInterfaceSchema = "org.gnome.desktop.interface";
constexpr const char* kAnimationsKey = "enable-animations";

// Without the schema or key settings_ stays null, and the setting then reports that motion is not
// reduced.
class DesktopMotionSetting final : public MotionSetting {
 public:
  DesktopMotionSetting() {
    // Looked up first: GSettings aborts the program on a schema or key it does not know.
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    GSettingsSchema* schema = source ? g_settings_schema_source_lookup(source, kInterfaceSchema, TRUE) : nullptr;
    if (schema == nullptr) return;
    if (g_settings_schema_has_key(schema, kAnimationsKey)) {
      settings_ = g_settings_new_full(schema, nullptr, nullptr);
      // GSettings promises this signal for a key only after the key has been read with the handler
      // connected, which reduce_motion() does.
      handler_ = g_signal_connect(settings_, "changed::enable-animations", G_CALLBACK(&on_changed), this);
    }
    // Drops only the lookup's reference; the settings object holds its own.
    g_settings_schema_unref(schema);
  }
  ~DesktopMotionSetting() override {
    if (settings_ == nullptr) return;
    // Disconnected before the unref, so a settings object that outlives this one cannot call into
    // it.
    g_signal_handler_disconnect(settings_, handler_);
    g_object_unref(settings_);
  }
  DesktopMotionSetting(const DesktopMotionSetting&) = delete;
  DesktopMotionSetting& operator=(const DesktopMotionSetting&) = delete;

  bool reduce_motion() override {
    // The desktop's key says whether animations are on, so the answer is its opposite.
    return settings_ != nullptr && !g_settings_get_boolean(settings_, kAnimationsKey);
  }
  void on_change(std::function<void()> listener) override { listener_ = std::move(listener); }

 private:
  static void on_changed(GSettings*, gchar*, gpointer self) {
    auto* setting = static_cast<DesktopMotionSetting*>(self);
    if (setting->listener_) setting->listener_();
  }

  GSettings* settings_ = nullptr;
  gulong handler_ = 0;
  std::function<void()> listener_;
};

}  // namespace

std::unique_ptr<FrameTicker> main_loop_frame_ticker() { return std::make_unique<MainLoopFrameTicker>(); }
std::unique_ptr<MotionSetting> desktop_motion_setting() { return std::make_unique<DesktopMotionSetting>(); }

}  // namespace brivel::tray
