/*
 * Exercises both desktop services on a real GLib main context, spinning it because ticks and
 * change signals arrive there.
 */
#include <gio/gio.h>

#include <chrono>

#include <gtest/gtest.h>

#include "platform/test_session_bus.h"
#include "tray/spinner_view.h"

namespace brivel::tray {
namespace {

TEST(MainLoopFrameTicker, TicksOnTheMainContextUntilStopped) {
  auto ticker = main_loop_frame_ticker();
  int ticks = 0;
  ticker->start(std::chrono::milliseconds(5), [&] { ++ticks; });
  EXPECT_TRUE(testing_bus::spin_until([&] { return ticks >= 3; }));
  ticker->stop();
  const int stopped_at = ticks;
  // Ten periods of 5 ms pass here, enough for a timeout that was still running to show.
  testing_bus::spin_for(std::chrono::milliseconds(50));
  EXPECT_EQ(ticks, stopped_at);
}

TEST(DesktopMotionSetting, FollowsTheDesktopsAnimationChoice) {
  g_setenv("GSETTINGS_BACKEND", "memory", TRUE);  // never the desktop's own settings
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  // The same lookup as in the constructor; g_settings_new below would abort without the schema.
  GSettingsSchema* schema = source ? g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE) : nullptr;
  if (schema == nullptr) GTEST_SKIP() << "gsettings-desktop-schemas is not installed";
  g_settings_schema_unref(schema);

  auto motion = desktop_motion_setting();
  int changes = 0;
  motion->on_change([&] { ++changes; });
  // Besides checking the default, this reads the key, which GSettings needs before it promises
  // change signals.
  EXPECT_FALSE(motion->reduce_motion());
  // A second object on the same backend plays the desktop changing its setting.
  GSettings* desktop = g_settings_new("org.gnome.desktop.interface");
  g_settings_set_boolean(desktop, "enable-animations", FALSE);
  EXPECT_TRUE(testing_bus::spin_until([&] { return changes > 0; }));
  EXPECT_TRUE(motion->reduce_motion());
  g_object_unref(desktop);
}

}  // namespace
}  // namespace brivel::tray
