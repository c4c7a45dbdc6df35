#!/usr/bin/python3
"""The demo Mac's menu bar for scripts/run.sh: a strip at the top of the screen that shows the
menu-bar item the application puts on the session bus (org.kde.StatusNotifierItem with a
com.canonical.dbusmenu menu), as a tray host does. It plays org.kde.StatusNotifierWatcher, draws
the item's icon, its menu (opened by a click on the icon or by Show("menu")) and its tooltip, and
saves screenshots of the screen on request. It also plays the notification service
(org.freedesktop.Notifications): a notification shows as a banner under the bar's right end for
a few seconds, as macOS shows one.

Its own interface, local.brivel.MenuBarHost at /MenuBarHost on the session bus:
  Item() -> s                 the registered item's bus name, "" before one registers
  Show(s mode)                "closed", "menu" or "tooltip": read the item again and draw it so
  Capture(s file, i x, i y, i width, i height)   save that part of the screen as PNG (width 0: all)
Usage: menu_bar_host.py [--desktop]   (DISPLAY and DBUS_SESSION_BUS_ADDRESS name the screen and the
bus; --desktop also paints the desktop under every window, for a screen of its own such as Xvfb's)
"""
import sys

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("GdkPixbuf", "2.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, GdkPixbuf, Gio, GLib, Gtk  # noqa: E402

WATCHER = "org.kde.StatusNotifierWatcher"
HOST = "local.brivel.MenuBarHost"
BAR_HEIGHT = 24
BANNER_WIDTH = 340
BANNER_SECONDS = 6
# Longer texts are cut: a banner shows a few lines.
BANNER_CHARS = 300
ICON_SIZE = 18
CALL_TIMEOUT_MS = 5000
# A pixmap larger than this is not an icon; the item's own are 22 or 44 pixels.
MAX_ICON_SIDE = 256

INTERFACES = Gio.DBusNodeInfo.new_for_xml("""<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
  </interface>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
  <interface name="local.brivel.MenuBarHost">
    <method name="Item"><arg type="s" direction="out"/></method>
    <method name="Show"><arg name="mode" type="s" direction="in"/></method>
    <method name="Capture">
      <arg name="file" type="s" direction="in"/>
      <arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/>
      <arg name="width" type="i" direction="in"/><arg name="height" type="i" direction="in"/>
    </method>
  </interface>
</node>""")

CSS = b"""
.bar { background-color: #ececec; border-bottom: 1px solid #c8c8c8; }
.bar label { color: #1d1d1f; font-size: 13px; }
.item { padding: 0 8px; }
.item.open { background-color: #c9c9c9; border-radius: 4px; }
.menu { background-color: #f6f6f6; border: 1px solid #b9b9b9; border-radius: 6px; padding: 5px 0; }
.entry { padding: 3px 20px; color: #1d1d1f; font-size: 13px; }
.entry:disabled { color: #a0a0a0; }
.menu separator { margin: 5px 10px; background-color: #d4d4d4; min-height: 1px; }
.desktop { background-image: linear-gradient(160deg, #4b6f9e, #8fa9c9); }
.banner { background-color: #f4f4f4; border: 1px solid #c4c4c4; border-radius: 12px; padding: 10px 14px; }
.banner .title { font-weight: bold; font-size: 13px; color: #1d1d1f; }
.banner .body { font-size: 12px; color: #3a3a3c; }
.tip { background-color: #fdfdfd; border: 1px solid #b9b9b9; padding: 4px 8px; font-size: 12px; color: #1d1d1f; }
"""


def icon_pixbuf(pixmaps):
    """The largest sound ARGB32 pixmap (network byte order) as a pixbuf of the bar's size."""
    best = None
    for width, height, data in pixmaps:
        if not (0 < width <= MAX_ICON_SIDE and 0 < height <= MAX_ICON_SIDE) or len(data) != width * height * 4:
            continue
        if best is None or width * height > best[0] * best[1]:
            best = (width, height, data)
    if best is None:
        return None
    width, height, data = best
    rgba = bytearray(len(data))
    rgba[0::4], rgba[1::4], rgba[2::4], rgba[3::4] = data[1::4], data[2::4], data[3::4], data[0::4]
    pixbuf = GdkPixbuf.Pixbuf.new_from_bytes(GLib.Bytes.new(bytes(rgba)), GdkPixbuf.Colorspace.RGB, True, 8,
                                             width, height, width * 4)
    return pixbuf.scale_simple(max(1, ICON_SIZE * width // height), ICON_SIZE, GdkPixbuf.InterpType.BILINEAR)


def plain_label(label):
    """dbusmenu's label without its mnemonic marks ("__" is a plain underscore)."""
    out, i = [], 0
    while i < len(label):
        if label[i] == "_":
            if label[i + 1:i + 2] == "_":
                out.append("_")
                i += 1
        else:
            out.append(label[i])
        i += 1
    return "".join(out)


class MenuBar:
    def __init__(self, bus, desktop):
        self.bus = bus
        self.item = ""
        self.watch = 0
        self.signals = []
        self.mode = "closed"
        self.entries = []
        self.banner = None
        self.banner_timer = 0
        self.last_id = 0

        provider = Gtk.CssProvider()
        provider.load_from_data(CSS)
        screen = Gdk.Screen.get_default()
        Gtk.StyleContext.add_provider_for_screen(screen, provider, Gtk.STYLE_PROVIDER_PRIORITY_APPLICATION)
        area = Gdk.Display.get_default().get_monitor(0).get_geometry()
        self.width = area.width
        if desktop:
            # Mapped first and never raised: with no window manager every later window is above it.
            self.desktop = Gtk.Window(type=Gtk.WindowType.TOPLEVEL)
            self.desktop.get_style_context().add_class("desktop")
            self.desktop.set_decorated(False)
            self.desktop.move(0, 0)
            self.desktop.set_size_request(self.width, area.height)
            self.desktop.show()

        self.bar = Gtk.Window(type=Gtk.WindowType.POPUP)
        self.bar.get_style_context().add_class("bar")
        self.bar.move(0, 0)
        self.bar.set_size_request(self.width, BAR_HEIGHT)
        row = Gtk.Box(orientation=Gtk.Orientation.HORIZONTAL)
        self.bar.add(row)
        self.clock = Gtk.Label()
        self.icon = Gtk.Image()
        self.icon_box = Gtk.EventBox()
        self.icon_box.get_style_context().add_class("item")
        self.icon_box.add(self.icon)
        self.icon_box.connect("button-press-event", self.on_icon_clicked)
        row.pack_end(self.clock, False, False, 10)
        row.pack_end(self.icon_box, False, False, 2)
        self.bar.show_all()
        self.tick()
        GLib.timeout_add_seconds(10, self.tick)

        self.menu = Gtk.Window(type=Gtk.WindowType.POPUP)
        self.menu.get_style_context().add_class("menu")
        self.menu_rows = Gtk.Box(orientation=Gtk.Orientation.VERTICAL)
        self.menu.add(self.menu_rows)
        self.tip = Gtk.Window(type=Gtk.WindowType.POPUP)
        self.tip_text = Gtk.Label(xalign=0)
        self.tip_text.get_style_context().add_class("tip")
        self.tip.add(self.tip_text)

    # The notification service's side: one banner at a time, the latest.
    def notify(self, replaces, summary, body):
        self.last_id = replaces or self.last_id + 1
        if self.banner is None:
            self.banner = Gtk.Window(type=Gtk.WindowType.POPUP)
            box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=3)
            box.get_style_context().add_class("banner")
            self.banner_title = Gtk.Label(xalign=0, wrap=True)
            self.banner_title.set_size_request(BANNER_WIDTH - 30, -1)
            self.banner_title.get_style_context().add_class("title")
            self.banner_body = Gtk.Label(xalign=0, wrap=True)
            self.banner_body.set_size_request(BANNER_WIDTH - 30, -1)
            self.banner_body.get_style_context().add_class("body")
            box.pack_start(self.banner_title, False, False, 0)
            box.pack_start(self.banner_body, False, False, 0)
            self.banner.add(box)
        self.banner_title.set_text(summary[:BANNER_CHARS])
        self.banner_body.set_text(body[:BANNER_CHARS])
        self.banner.resize(1, 1)
        self.banner.move(self.width - BANNER_WIDTH - 12, BAR_HEIGHT + 8)
        self.banner.show_all()
        GLib.idle_add(lambda: self.banner.move(self.width - self.banner.get_size()[0] - 12, BAR_HEIGHT + 8) and False)
        if self.banner_timer:
            GLib.source_remove(self.banner_timer)
        self.banner_timer = GLib.timeout_add_seconds(BANNER_SECONDS, self.close_banner)
        return self.last_id

    def close_banner(self, *_):
        self.banner_timer = 0
        if self.banner is not None:
            self.banner.hide()
        return False

    def tick(self):
        self.clock.set_text(GLib.DateTime.new_now_local().format("%a %d %b  %H:%M"))
        return True

    # The watcher's side.
    def register(self, service):
        if self.item == service:
            return
        self.forget()
        self.item = service
        self.watch = Gio.bus_watch_name_on_connection(self.bus, service, Gio.BusNameWatcherFlags.NONE,
                                                      None, lambda *_: self.item_gone(service))
        for interface in ("org.kde.StatusNotifierItem", "com.canonical.dbusmenu"):
            self.signals.append(self.bus.signal_subscribe(service, interface, None, None, None,
                                                          Gio.DBusSignalFlags.NONE, self.on_item_signal))
        self.refresh()

    def forget(self):
        if self.watch:
            Gio.bus_unwatch_name(self.watch)
            self.watch = 0
        for handle in self.signals:
            self.bus.signal_unsubscribe(handle)
        self.signals = []

    def item_gone(self, service):
        if self.item != service:
            return
        self.forget()
        self.item = ""
        self.entries = []
        self.mode = "closed"
        self.refresh()

    def on_item_signal(self, *_):
        self.refresh()

    # Reading the item.
    def call(self, path, interface, method, args, reply):
        return self.bus.call_sync(self.item, path, interface, method, args, GLib.VariantType.new(reply),
                                  Gio.DBusCallFlags.NONE, CALL_TIMEOUT_MS, None).unpack()

    def item_property(self, name):
        return self.call("/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                         GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", name)), "(v)")[0]

    def read_item(self):
        pixbuf, tooltip, entries = None, "", []
        if self.item:
            try:
                pixbuf = icon_pixbuf(self.item_property("IconPixmap"))
                tip = self.item_property("ToolTip")
                tooltip = "\n".join(part for part in (tip[2], tip[3]) if part)
                menu_path = self.item_property("Menu")
                layout = self.call(menu_path, "com.canonical.dbusmenu", "GetLayout",
                                   GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")[1]
                for child_id, props, _ in layout[2]:
                    if not props.get("visible", True):
                        continue
                    entries.append((child_id, props.get("type", "standard"), plain_label(props.get("label", "")),
                                    props.get("enabled", True)))
            except GLib.Error as error:
                print(f"menu_bar_host: the item did not answer: {error.message}", file=sys.stderr)
        return pixbuf, tooltip, entries

    # Drawing.
    def refresh(self):
        pixbuf, tooltip, self.entries = self.read_item()
        if pixbuf is None:
            self.icon.clear()
            self.icon_box.hide()
        else:
            self.icon.set_from_pixbuf(pixbuf)
            self.icon_box.show_all()
        self.tip_text.set_text(tooltip)
        for child in self.menu_rows.get_children():
            self.menu_rows.remove(child)
        for child_id, kind, label, enabled in self.entries:
            if kind == "separator":
                self.menu_rows.pack_start(Gtk.Separator(), False, False, 0)
                continue
            text = Gtk.Label(label=label, xalign=0)
            row = Gtk.EventBox()
            row.add(text)
            text.get_style_context().add_class("entry")
            text.set_sensitive(enabled)
            if enabled:
                row.connect("button-press-event", lambda *_, i=child_id: self.click(i))
            self.menu_rows.pack_start(row, False, False, 0)
        self.menu_rows.show_all()
        self.place()

    def place(self):
        context = self.icon_box.get_style_context()
        (context.add_class if self.mode == "menu" else context.remove_class)("open")
        shown = self.item and self.icon_box.get_visible()
        at = self.icon_box.translate_coordinates(self.bar, 0, 0) if shown else None
        icon_x = at[0] if at else 0
        for window, wanted in ((self.menu, "menu"), (self.tip, "tooltip")):
            if shown and self.mode == wanted:
                window.resize(1, 1)
                width = window.get_child().get_preferred_width()[1] + 2
                window.move(max(0, min(icon_x, self.width - width)), BAR_HEIGHT + 1)
                window.show_all()
                GLib.idle_add(self.keep_on_screen, window, icon_x)
            else:
                window.hide()

    # Once drawn, the window's real width is known: it moves left as far as the screen needs.
    def keep_on_screen(self, window, icon_x):
        width = window.get_size()[0]
        window.move(max(0, min(icon_x, self.width - width)), BAR_HEIGHT + 1)
        return False

    def on_icon_clicked(self, *_):
        self.show("closed" if self.mode == "menu" else "menu")

    def click(self, child_id):
        self.show("closed")
        self.bus.call(self.item, "/MenuBar", "com.canonical.dbusmenu", "Event",
                      GLib.Variant("(isvu)", (child_id, "clicked", GLib.Variant("s", ""), 0)), None,
                      Gio.DBusCallFlags.NONE, CALL_TIMEOUT_MS, None, None)

    def show(self, mode):
        self.mode = mode
        self.refresh()

    def capture(self, file, x, y, width, height):
        root = Gdk.get_default_root_window()
        if width <= 0 or height <= 0:
            x, y, width, height = 0, 0, root.get_width(), root.get_height()
        pixbuf = Gdk.pixbuf_get_from_window(root, x, y, width, height)
        if pixbuf is None:
            raise GLib.Error("no pixels on the screen")
        pixbuf.savev(file, "png", [], [])


def main():
    Gtk.init(sys.argv)
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    bar = MenuBar(bus, "--desktop" in sys.argv[1:])

    def on_call(connection, sender, path, interface, method, params, invocation):
        args = params.unpack()
        try:
            if method == "RegisterStatusNotifierItem":
                service = args[0] if not args[0].startswith("/") else sender
                # Answered first: the item serves the reads that follow only after this reply.
                invocation.return_value(None)
                GLib.idle_add(lambda: bar.register(service) and False)
            elif method == "Notify":
                invocation.return_value(GLib.Variant("(u)", (bar.notify(args[1], args[3], args[4]),)))
            elif method == "CloseNotification":
                bar.close_banner()
                invocation.return_value(None)
            elif method == "GetCapabilities":
                invocation.return_value(GLib.Variant("(as)", (["body"],)))
            elif method == "GetServerInformation":
                invocation.return_value(GLib.Variant("(ssss)", ("Brivel demo menu bar", "brivel", "1", "1.2")))
            elif method == "RegisterStatusNotifierHost":
                invocation.return_value(None)
            elif method == "Item":
                invocation.return_value(GLib.Variant("(s)", (bar.item,)))
            elif method == "Show":
                if args[0] not in ("closed", "menu", "tooltip"):
                    invocation.return_dbus_error(HOST + ".Error", f"unknown mode {args[0]!r}")
                    return
                bar.show(args[0])
                invocation.return_value(None)
            elif method == "Capture":
                # Half a second for the windows to draw: the page's own pixels come from another
                # process.
                def later():
                    try:
                        bar.capture(*args)
                        invocation.return_value(None)
                    except GLib.Error as error:
                        invocation.return_dbus_error(HOST + ".Error", error.message)
                    return False
                GLib.timeout_add(500, later)
        except Exception as error:  # noqa: BLE001 - the caller gets every failure as an answer
            invocation.return_dbus_error(HOST + ".Error", str(error))

    def on_get(connection, sender, path, interface, name):
        if name == "RegisteredStatusNotifierItems":
            return GLib.Variant("as", [bar.item] if bar.item else [])
        if name == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        return GLib.Variant("i", 0)

    bus.register_object("/StatusNotifierWatcher", INTERFACES.interfaces[0], on_call, on_get, None)
    bus.register_object("/org/freedesktop/Notifications", INTERFACES.interfaces[1], on_call, None, None)
    bus.register_object("/MenuBarHost", INTERFACES.interfaces[2], on_call, None, None)
    loop = GLib.MainLoop()
    owned = []
    for name in (WATCHER, "org.freedesktop.Notifications", HOST):
        owned.append(Gio.bus_own_name_on_connection(bus, name, Gio.BusNameOwnerFlags.NONE, None,
                                                    lambda *_, n=name: (print(f"menu_bar_host: {n} is taken",
                                                                              file=sys.stderr), loop.quit())))
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, 15, lambda: (loop.quit(), False)[1])
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
