#pragma once
// The menu-bar item on Linux desktops: a StatusNotifierItem on the session bus with a
// com.canonical.dbusmenu menu (AppIndicator has no tooltip). The item is registered with the
// StatusNotifierWatcher whenever one appears; the icon is sent as ARGB32 pixmaps with the
// indicator's frame laid over it. Created and used on the main thread, whose GLib main context
// must run for the bus to be served; clicks arrive there.
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "tray/tray_item.h"

namespace brivel::tray {

// On the session bus, or on the bus at `bus_address` when one is given. A bus that cannot be
// reached gives an item without a status item. Fails on a setup it cannot show: an image of the
// wrong size, a menu with an id twice.
Result<std::unique_ptr<TrayItem>> create_status_notifier_item(TrayItemSetup setup,
                                                               std::string_view bus_address = {});

}  // namespace brivel::tray
