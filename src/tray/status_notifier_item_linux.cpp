/*
 * Puts the tray icon and its menu on D-Bus as two exported objects and tells the desktop's watcher
 * about them. The factory checks the setup, and connecting then exports the objects, asks for a
 * bus name and, once that is granted, registers with each watcher that appears. Setters store the
 * new state first and then emit a signal, because hosts answer most signals by reading the
 * property back. Menu calls come in through one dispatcher, which replies before it hands a click
 * to the owner. The callbacks share the item's fields without locks, so all of this belongs to the
 * one thread that runs the main context.
 */
#include "tray/status_notifier_item.h"

#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "core/product.h"
#include "core/text.h"

namespace brivel::tray {
namespace {

constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kInvalidArgs = "org.freedesktop.DBus.Error.InvalidArgs";
// With this bound the largest accepted image is 256 * 256 * 4 = 262144 bytes, which also limits
// what one property read sends over the bus.
constexpr int kMaxIconSide = 256;

// The order of the two interfaces matters: connect registers them by index, the item as 0 and the
// menu as 1. GDBus checks incoming calls against this text before it calls the handlers, so
// call_menu unpacks its arguments without testing their types. A method or property added here
// also needs a branch in the matching handler below.
constexpr const char* kIntrospection = R"xml(<node>
 <interface name="org.kde.StatusNotifierItem">
  <property name="Category" type="s" access="read"/>
  <property name="Id" type="s" access="read"/>
  <property name="Title" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="WindowId" type="i" access="read"/>
  <property name="IconThemePath" type="s" access="read"/>
  <property name="IconName" type="s" access="read"/>
  <property name="IconPixmap" type="a(iiay)" access="read"/>
  <property name="OverlayIconName" type="s" access="read"/>
  <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionIconName" type="s" access="read"/>
  <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionMovieName" type="s" access="read"/>
  <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
  <property name="ItemIsMenu" type="b" access="read"/>
  <property name="Menu" type="o" access="read"/>
  <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
  <signal name="NewTitle"/>
  <signal name="NewIcon"/>
  <signal name="NewAttentionIcon"/>
  <signal name="NewOverlayIcon"/>
  <signal name="NewToolTip"/>
  <signal name="NewStatus"><arg name="status" type="s"/></signal>
 </interface>
 <interface name="com.canonical.dbusmenu">
  <property name="Version" type="u" access="read"/>
  <property name="TextDirection" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="IconThemePath" type="as" access="read"/>
  <method name="GetLayout">
   <arg type="i" name="parentId" direction="in"/>
   <arg type="i" name="recursionDepth" direction="in"/>
   <arg type="as" name="propertyNames" direction="in"/>
   <arg type="u" name="revision" direction="out"/>
   <arg type="(ia{sv}av)" name="layout" direction="out"/>
  </method>
  <method name="GetGroupProperties">
   <arg type="ai" name="ids" direction="in"/>
   <arg type="as" name="propertyNames" direction="in"/>
   <arg type="a(ia{sv})" name="properties" direction="out"/>
  </method>
  <method name="GetProperty">
   <arg type="i" name="id" direction="in"/>
   <arg type="s" name="name" direction="in"/>
   <arg type="v" name="value" direction="out"/>
  </method>
  <method name="Event">
   <arg type="i" name="id" direction="in"/>
   <arg type="s" name="eventId" direction="in"/>
   <arg type="v" name="data" direction="in"/>
   <arg type="u" name="timestamp" direction="in"/>
  </method>
  <method name="EventGroup">
   <arg type="a(isvu)" name="events" direction="in"/>
   <arg type="ai" name="idErrors" direction="out"/>
  </method>
  <method name="AboutToShow">
   <arg type="i" name="id" direction="in"/>
   <arg type="b" name="needUpdate" direction="out"/>
  </method>
  <method name="AboutToShowGroup">
   <arg type="ai" name="ids" direction="in"/>
   <arg type="ai" name="updatesNeeded" direction="out"/>
   <arg type="ai" name="idErrors" direction="out"/>
  </method>
  <signal name="ItemsPropertiesUpdated">
   <arg type="a(ia{sv})" name="updatedProps"/>
   <arg type="a(ias)" name="removedProps"/>
  </signal>
  <signal name="LayoutUpdated">
   <arg type="u" name="revision"/>
   <arg type="i" name="parent"/>
  </signal>
  <signal name="ItemActivationRequested">
   <arg type="i" name="id"/>
   <arg type="u" name="timestamp"/>
  </signal>
 </interface>
</node>)xml";

// D-Bus strings must be UTF-8; texts that reach the item from elsewhere are repaired, not dropped.
std::string bus_text(const std::string& text) {
  return text::is_valid_utf8(text) ? text : text::decode_lossy(text);
}

// The sides are tested for being positive before the cast, since a negative one would become a
// huge unsigned number. The byte count must match exactly, for example 36 * 36 * 4 = 5184, so
// later code can index pixels by width and height.
bool image_is_sound(const TrayIconImage& image) {
  return image.width > 0 && image.height > 0 && image.width <= kMaxIconSide && image.height <= kMaxIconSide &&
         image.rgba.size() == static_cast<std::size_t>(image.width) * image.height * 4;
}

// a(iiay): one ARGB32 pixmap, bytes in network order (A, R, G, B per pixel).
GVariant* pixmap_variant(const TrayIconImage& image) {
  // Moves alpha from the back of each pixel to the front: R, G, B, A of 40, 164, 80, 255 becomes
  // 255, 40, 164, 80. Working on single bytes gives network order whatever the byte order of the
  // machine.
  std::vector<guint8> argb(image.rgba.size());
  for (std::size_t i = 0; i + 3 < image.rgba.size(); i += 4) {
    argb[i] = image.rgba[i + 3];
    argb[i + 1] = image.rgba[i];
    argb[i + 2] = image.rgba[i + 1];
    argb[i + 3] = image.rgba[i + 2];
  }
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
  // The fixed array copies the bytes, so the local vector may go away on return. The "@ay" takes
  // over the floating array, which therefore needs no unref.
  g_variant_builder_add(&builder, "(ii@ay)", image.width, image.height,
                        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1));
  return g_variant_builder_end(&builder);
}

// An empty array has no element to take its type from, so the element type has to be named.
GVariant* no_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

// dbusmenu reads "_" as a mnemonic mark; a plain underscore is written twice.
std::string menu_label(const std::string& title) {
  // Going byte by byte is fine for UTF-8, because the byte of "_" does not occur inside a longer
  // character. A title "a_b" becomes "a__b".
  std::string label;
  for (char c : bus_text(title)) {
    label += c;
    if (c == '_') label += c;
  }
  return label;
}

// Numbers the items of this process from 1. Together with the process id it keeps the bus names
// apart when several items exist, as in a name ending in "-4242-1" and then "-4242-2".
std::atomic<unsigned> item_count{0};

// GDBus holds the plain address of this object as callback data, so it must stay where it was
// created and undo its registrations before it goes. The menu's entries and their order are fixed
// at construction; later calls change just titles and enabled flags.
class StatusNotifierItem final : public TrayItem {
 public:
  explicit StatusNotifierItem(TrayItemSetup setup)
      : image_(std::move(setup.image)),
        tooltip_(std::move(setup.tooltip)),
        menu_(std::move(setup.menu)),
        on_click_(std::move(setup.on_click)),
        name_(fmt::format("org.kde.StatusNotifierItem-{}-{}", getpid(), ++item_count)) {}

  ~StatusNotifierItem() override {
    // Without a connection, connect returned before it created anything else, so there is nothing
    // to release.
    if (bus_ == nullptr) return;
    // Ends a registration call that is still waiting. Its callback may run after this object is
    // gone, which works because it gets no pointer to the item.
    g_cancellable_cancel(cancellable_);
    g_object_unref(cancellable_);
    // The watch, the name and the objects carry this object's address, so they are removed while
    // the connection is still held. An id of 0 means that step was not reached or failed. The
    // reference to the bus is dropped last because the calls before it use it.
    if (watcher_watch_ != 0) g_bus_unwatch_name(watcher_watch_);
    if (name_owner_ != 0) g_bus_unown_name(name_owner_);
    if (item_object_ != 0) g_dbus_connection_unregister_object(bus_, item_object_);
    if (menu_object_ != 0) g_dbus_connection_unregister_object(bus_, menu_object_);
    g_dbus_node_info_unref(node_);
    g_object_unref(bus_);
  }
  StatusNotifierItem(const StatusNotifierItem&) = delete;
  StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

  void connect(std::string_view address) {
    GError* error = nullptr;
    // Without an address this takes a reference to the session connection that GLib shares within
    // the process; with one it opens a private connection. The message bus flag makes GLib say
    // hello to the bus, without which the connection could not own a name. The view is copied into
    // a string since it need not end in a null character.
    bus_ = address.empty()
               ? g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error)
               : g_dbus_connection_new_for_address_sync(
                     std::string(address).c_str(),
                     static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                       G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                     nullptr, nullptr, &error);
    if (bus_ == nullptr) {
      // The item stays without a status item; the start reports that.
      std::fprintf(stderr, "Нет шины сеанса для значка строки меню: %s\n", error->message);
      g_error_free(error);
      return;
    }
    cancellable_ = g_cancellable_new();
    node_ = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    // One table serves both objects, and the callbacks tell them apart by the interface name. The
    // slot for setting is null because the XML declares the properties as read-only.
    static const GDBusInterfaceVTable vtable = {&StatusNotifierItem::on_method, &StatusNotifierItem::on_get_property,
                                                nullptr, {}};
    // The objects are exported before the name is requested, so a host that finds the name can
    // already read the icon and the menu. A failed registration gives id 0, which has_status_item
    // reports.
    item_object_ = g_dbus_connection_register_object(bus_, kItemPath, node_->interfaces[0], &vtable, this,
                                                     nullptr, nullptr);
    menu_object_ = g_dbus_connection_register_object(bus_, kMenuPath, node_->interfaces[1], &vtable, this,
                                                     nullptr, nullptr);
    // Returns at once; the outcome arrives later through the main context. The watcher is looked
    // for in on_name_acquired, so nothing is registered if the name is never granted.
    name_owner_ = g_bus_own_name_on_connection(bus_, name_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                                               &StatusNotifierItem::on_name_acquired, nullptr, this, nullptr);
  }

  // Tells that both objects are exported. It does not tell that the name was granted or that a
  // watcher has accepted the item, as both happen later or not at all.
  bool has_status_item() const override { return bus_ != nullptr && item_object_ != 0 && menu_object_ != 0; }
  bool has_button() const override { return has_status_item(); }

  Result<void> set_image(const TrayIconImage& image) override {
    // A rejected image leaves the current one in place and sends no signal.
    if (!image_is_sound(image)) return fail("Значок строки меню не принят: неверный размер изображения");
    image_ = image;
    emit_item_signal("NewIcon");
    return {};
  }

  void set_indicator_frame(std::optional<TrayIconImage> frame) override {
    // An unusable frame counts as no frame, so it removes the arc shown before and does not leave
    // it frozen. For a 36 x 36 icon, a 32 x 32 frame ends up here.
    if (frame && (!image_is_sound(*frame) || frame->width != image_.width || frame->height != image_.height)) {
      frame.reset();
    }
    // Hiding an indicator that is already hidden would make hosts fetch the same icon again. Real
    // frames are not compared, so each one sends a signal.
    if (!frame && !frame_) return;
    frame_ = std::move(frame);
    emit_item_signal("NewIcon");
  }

  void set_tooltip(const std::string& text) override {
    tooltip_ = text;
    emit_item_signal("NewToolTip");
  }

  void set_accessibility_label(const std::string& text) override {
    // Published as the item's Title, which holds the product name until the first call.
    title_ = text;
    emit_item_signal("NewTitle");
  }

  // The item's tooltip is the only help text a StatusNotifierItem carries.
  void set_accessibility_help(const std::string&) override {}

  void set_menu_title(std::string_view id, const std::string& title) override {
    const int index = find(id);
    // An unknown id is ignored, and an unchanged title sends nothing over the bus, so callers may
    // set the same title repeatedly.
    if (index < 0 || menu_[index].title == title) return;
    menu_[index].title = title;
    emit_properties_updated(index, "label", g_variant_new_string(menu_label(title).c_str()));
  }

  void set_menu_enabled(std::string_view id, bool enabled) override {
    const int index = find(id);
    if (index < 0 || menu_[index].enabled == enabled) return;
    menu_[index].enabled = enabled;
    emit_properties_updated(index, "enabled", g_variant_new_boolean(enabled));
  }

  std::string menu_title(std::string_view id) const override {
    const int index = find(id);
    // Gives the title as it was set, without the doubled underscores that go over the bus. An
    // unknown id gives an empty string.
    return index < 0 ? std::string() : menu_[index].title;
  }

 private:
  // Returns the position in menu_, or -1. This is not the bus id, which is one higher. An empty id
  // is refused so that it cannot match an entry that has none.
  int find(std::string_view id) const {
    if (id.empty()) return -1;
    auto it = std::find_if(menu_.begin(), menu_.end(), [&](const MenuEntry& e) { return e.id == id; });
    return it == menu_.end() ? -1 : static_cast<int>(it - menu_.begin());
  }
  // Menu ids on the bus: 0 is the root, entry i is i + 1.
  bool known_menu_id(gint32 id) const { return id >= 0 && id <= static_cast<gint32>(menu_.size()); }

  void emit_item_signal(const char* name) {
    if (!has_status_item()) return;
    // The null destination broadcasts the signal to every listener. It carries no value, so a host
    // reads the changed property afterwards.
    g_dbus_connection_emit_signal(bus_, nullptr, kItemPath, kItemInterface, name, nullptr, nullptr);
  }

  // Takes over the floating value in both cases: the builder consumes it when the signal is sent,
  // and sinking and releasing it frees it when there is no item on the bus. Callers must not use
  // it afterwards.
  void emit_properties_updated(int index, const char* property, GVariant* value) {
    if (!has_status_item()) {
      g_variant_unref(g_variant_ref_sink(value));
      return;
    }
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&props, "{sv}", property, value);
    GVariantBuilder updated;
    g_variant_builder_init(&updated, G_VARIANT_TYPE("a(ia{sv})"));
    // Turns the position into the bus id: the entry at index 2 is announced as id 3.
    g_variant_builder_add(&updated, "(i@a{sv})", index + 1, g_variant_builder_end(&props));
    g_dbus_connection_emit_signal(bus_, nullptr, kMenuPath, kMenuInterface, "ItemsPropertiesUpdated",
                                  g_variant_new("(@a(ia{sv})@a(ias))", g_variant_builder_end(&updated),
                                                g_variant_new_array(G_VARIANT_TYPE("(ias)"), nullptr, 0)),
                                  nullptr);
  }

  // Combined anew at each read, and the stored icon stays untouched, so it is there again as soon
  // as the frame is cleared.
  TrayIconImage shown_image() const { return frame_ ? lay_over(image_, *frame_) : image_; }

  // Properties without a branch get an empty string, which fits because those left over in the XML
  // are all of type "s". A new property of another type needs its own branch, or the reply would
  // have the wrong type.
  GVariant* item_property(const gchar* name) const {
    const std::string_view p = name;
    if (p == "Category") return g_variant_new_string("ApplicationStatus");
    if (p == "Id") return g_variant_new_string("brivel");
    if (p == "Title") return g_variant_new_string(bus_text(title_).c_str());
    if (p == "Status") return g_variant_new_string("Active");
    if (p == "WindowId") return g_variant_new_int32(0);
    if (p == "IconPixmap") return pixmap_variant(shown_image());
    if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") return no_pixmaps();
    if (p == "ToolTip") {
      // Hosts show the title in bold above the description: the first line, then the rest.
      const std::string text = bus_text(tooltip_);
      // For "On\nRoute A\nRoute B" the title is "On" and the description "Route A\nRoute B".
      // Without a line break the search gives npos, so the title takes the whole text and the
      // description stays empty.
      const std::size_t line_end = text.find('\n');
      const std::string title = text.substr(0, line_end);
      const std::string description = line_end == std::string::npos ? std::string() : text.substr(line_end + 1);
      return g_variant_new("(s@a(iiay)ss)", "", no_pixmaps(), title.c_str(), description.c_str());
    }
    if (p == "ItemIsMenu") return g_variant_new_boolean(TRUE);
    if (p == "Menu") return g_variant_new_object_path(kMenuPath);
    return g_variant_new_string("");  // the icon names: pixmaps only
  }

  GVariant* menu_property(const gchar* name) const {
    const std::string_view p = name;
    if (p == "Version") return g_variant_new_uint32(3);
    if (p == "TextDirection") return g_variant_new_string("ltr");
    if (p == "Status") return g_variant_new_string("normal");
    // Reached for IconThemePath, which is a list of strings, so the empty value is an empty list
    // and not an empty string.
    return g_variant_new_strv(nullptr, 0);
  }

  // The properties of menu id `id` (0 the root), only those in `names` when it is not empty.
  GVariant* entry_properties(gint32 id, const std::set<std::string>& names) const {
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    // Takes over the value either way. One that was not asked for is sunk and released, since
    // nothing else would free it.
    const auto add = [&](const char* key, GVariant* value) {
      if (names.empty() || names.contains(key)) {
        g_variant_builder_add(&props, "{sv}", key, value);
      } else {
        g_variant_unref(g_variant_ref_sink(value));
      }
    };
    if (id == 0) {
      add("children-display", g_variant_new_string("submenu"));
    } else {
      // Not range-checked here: callers pass an id that known_menu_id accepted or that comes from
      // a loop over the menu.
      const MenuEntry& entry = menu_[id - 1];
      // A separator has no label or enabled state, so asking GetProperty for its label ends in the
      // error reply.
      if (entry.is_separator()) {
        add("type", g_variant_new_string("separator"));
      } else {
        add("label", g_variant_new_string(menu_label(entry.title).c_str()));
        add("enabled", g_variant_new_boolean(entry.enabled));
      }
      add("visible", g_variant_new_boolean(TRUE));
    }
    return g_variant_builder_end(&props);
  }

  GVariant* layout(gint32 id, gint32 depth, const std::set<std::string>& names) const {
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    // Just the root has children, so the recursion goes one level deep. A depth of 0 leaves them
    // out, and a negative depth, which dbusmenu uses for "no limit", includes them. With three
    // entries and depth 1 the root lists ids 1, 2 and 3, each with an empty child list.
    if (id == 0 && depth != 0) {
      for (gint32 child = 1; child <= static_cast<gint32>(menu_.size()); ++child) {
        g_variant_builder_add(&children, "v", layout(child, depth - 1, names));
      }
    }
    return g_variant_new("(i@a{sv}@av)", id, entry_properties(id, names), g_variant_builder_end(&children));
  }

  // "&s" lends a pointer into the array, and the set copies the text, so the caller may release
  // the array afterwards. An empty set means that all properties are wanted.
  static std::set<std::string> name_set(GVariant* strv) {
    std::set<std::string> names;
    GVariantIter iter;
    g_variant_iter_init(&iter, strv);
    const gchar* name = nullptr;
    while (g_variant_iter_next(&iter, "&s", &name)) names.insert(name);
    return names;
  }

  // Returns the id of a click to deliver once the reply is sent, or nothing.
  std::optional<std::string> menu_event(gint32 id, const gchar* event) const {
    // Hosts also report events such as hovering or opening, which are not clicks. Separators and
    // disabled entries are refused here too, because the host may have sent the click before it
    // learned of a change. The id must already have passed known_menu_id.
    if (id <= 0 || std::string_view(event) != "clicked") return std::nullopt;
    const MenuEntry& entry = menu_[id - 1];
    if (entry.is_separator() || !entry.enabled) return std::nullopt;
    return entry.id;
  }

  // Each path through a branch answers the call exactly once, since the reply uses up the
  // invocation. That is why the error replies are followed by a return.
  void call_menu(const gchar* method, GVariant* params, GDBusMethodInvocation* invocation) {
    const std::string_view m = method;
    if (m == "GetLayout") {
      gint32 parent = 0, depth = 0;
      GVariant* names = nullptr;
      g_variant_get(params, "(ii@as)", &parent, &depth, &names);
      const std::set<std::string> wanted = name_set(names);
      g_variant_unref(names);
      if (!known_menu_id(parent)) {
        g_dbus_method_invocation_return_dbus_error(invocation, kInvalidArgs, "Нет такого пункта меню");
        return;
      }
      g_dbus_method_invocation_return_value(invocation,
                                            g_variant_new("(u@(ia{sv}av))", revision_, layout(parent, depth, wanted)));
    } else if (m == "GetGroupProperties") {
      GVariant *ids = nullptr, *names = nullptr;
      g_variant_get(params, "(@ai@as)", &ids, &names);
      const std::set<std::string> wanted = name_set(names);
      std::vector<gint32> asked;
      GVariantIter iter;
      g_variant_iter_init(&iter, ids);
      gint32 id = 0;
      while (g_variant_iter_next(&iter, "i", &id)) asked.push_back(id);
      // An empty list asks for all entries; the root is not among them.
      if (asked.empty()) {
        for (gint32 i = 1; i <= static_cast<gint32>(menu_.size()); ++i) asked.push_back(i);
      }
      GVariantBuilder out;
      g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
      for (gint32 each : asked) {
        // Unknown ids are left out without an error, so a host that asks for 1 and 9 in a menu of
        // three gets the properties of 1.
        if (known_menu_id(each)) g_variant_builder_add(&out, "(i@a{sv})", each, entry_properties(each, wanted));
      }
      g_variant_unref(ids);
      g_variant_unref(names);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&out)));
    } else if (m == "GetProperty") {
      gint32 id = 0;
      const gchar* name = nullptr;
      g_variant_get(params, "(i&s)", &id, &name);
      // Filtering by the one name builds a dictionary with at most one entry. The lookup returns
      // its own reference, so the value outlives the dictionary released next and must be released
      // itself after the reply.
      GVariant* props = known_menu_id(id) ? entry_properties(id, {name}) : nullptr;
      GVariant* value = props ? g_variant_lookup_value(props, name, nullptr) : nullptr;
      if (props) g_variant_unref(g_variant_ref_sink(props));
      if (value == nullptr) {
        g_dbus_method_invocation_return_dbus_error(invocation, kInvalidArgs, "Нет такого свойства пункта меню");
        return;
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(@v)", g_variant_new_variant(value)));
      g_variant_unref(value);
    } else if (m == "Event") {
      gint32 id = 0;
      const gchar* event = nullptr;
      g_variant_get(params, "(i&svu)", &id, &event, nullptr, nullptr);
      if (!known_menu_id(id)) {
        g_dbus_method_invocation_return_dbus_error(invocation, kInvalidArgs, "Нет такого пункта меню");
        return;
      }
      // Holds a copy of the entry's id, so the string given to the handler does not depend on the
      // menu still being there.
      const std::optional<std::string> click = menu_event(id, event);
      g_dbus_method_invocation_return_value(invocation, nullptr);
      // Last: the handler may end the item.
      if (click && on_click_) on_click_(*click);
    } else if (m == "EventGroup") {
      GVariantIter* events = nullptr;
      // This format allocates an iterator, which has to be freed after the loop. The event names
      // are lent from the arguments and are used before the reply.
      g_variant_get(params, "(a(isvu))", &events);
      GVariantBuilder errors;
      g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
      std::vector<std::string> clicks;
      gint32 id = 0;
      const gchar* event = nullptr;
      while (g_variant_iter_next(events, "(i&svu)", &id, &event, nullptr, nullptr)) {
        // An unknown id is reported and the rest still count. In a menu of three, clicks on 1, 9
        // and 2 give the error list with 9 and deliver the click on entry 1.
        if (!known_menu_id(id)) {
          g_variant_builder_add(&errors, "i", id);
        } else if (auto click = menu_event(id, event)) {
          clicks.push_back(*click);
        }
      }
      g_variant_iter_free(events);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ai)", g_variant_builder_end(&errors)));
      // One click at most: a later one could reach an item the first has ended.
      if (!clicks.empty() && on_click_) on_click_(clicks.front());
    } else if (m == "AboutToShow") {
      gint32 id = 0;
      g_variant_get(params, "(i)", &id);
      if (!known_menu_id(id)) {
        g_dbus_method_invocation_return_dbus_error(invocation, kInvalidArgs, "Нет такого пункта меню");
        return;
      }
      // The host need not fetch the menu again before showing it, because changes to titles and
      // enabled flags are signalled when they are made.
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
    } else if (m == "AboutToShowGroup") {
      GVariantIter* ids = nullptr;
      g_variant_get(params, "(ai)", &ids);
      GVariantBuilder errors;
      g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
      gint32 id = 0;
      while (g_variant_iter_next(ids, "i", &id)) {
        if (!known_menu_id(id)) g_variant_builder_add(&errors, "i", id);
      }
      g_variant_iter_free(ids);
      g_dbus_method_invocation_return_value(
          invocation, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                                    g_variant_builder_end(&errors)));
    } else {
      // GDBus turns away methods that the XML does not declare, so this answers for one that is
      // declared there but has no branch above.
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
    }
  }

  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar* interface, const gchar* method,
                        GVariant* params, GDBusMethodInvocation* invocation, gpointer self) {
    // The item's own methods get an empty reply too, so that the caller does not wait for its
    // timeout.
    if (std::string_view(interface) == kMenuInterface) {
      static_cast<StatusNotifierItem*>(self)->call_menu(method, params, invocation);
      return;
    }
    // The menu opens on every click (ItemIsMenu); the item's own activations do nothing.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar* interface,
                                   const gchar* property, GError**, gpointer self) {
    const auto* item = static_cast<const StatusNotifierItem*>(self);
    return std::string_view(interface) == kMenuInterface ? item->menu_property(property)
                                                         : item->item_property(property);
  }

  static void on_name_acquired(GDBusConnection* bus, const gchar*, gpointer self) {
    auto* item = static_cast<StatusNotifierItem*>(self);
    // The name can be lost and granted again, which calls this once more. The check keeps a single
    // watch, so a watcher is not told twice and no watch id is overwritten.
    if (item->watcher_watch_ != 0) return;
    item->watcher_watch_ = g_bus_watch_name_on_connection(bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                          &StatusNotifierItem::on_watcher_appeared, nullptr, self,
                                                          nullptr);
  }

  // A watcher that appears, also again after a restart of the panel, learns of the item.
  static void on_watcher_appeared(GDBusConnection* bus, const gchar*, const gchar*, gpointer self) {
    auto* item = static_cast<StatusNotifierItem*>(self);
    // Called as well for a watcher that was already running when the watch began. The call is
    // asynchronous, so a slow panel does not block the main thread; it gives up after 10 seconds.
    g_dbus_connection_call(bus, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", item->name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 10'000,
                           item->cancellable_, &StatusNotifierItem::on_registered, nullptr);
  }

  static void on_registered(GObject* bus, GAsyncResult* result, gpointer) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
    if (reply != nullptr) g_variant_unref(reply);
    if (error == nullptr) return;
    // Cancelling comes from the destructor and is no failure, so it stays quiet. Other errors are
    // only printed: the item remains, and the next watcher that appears gets a new registration.
    if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
      std::fprintf(stderr, "Значок строки меню не зарегистрирован: %s\n", error->message);
    }
    g_error_free(error);
  }

  // Passes image_is_sound at all times: the factory checks the first image and set_image each
  // later one.
  TrayIconImage image_;
  std::optional<TrayIconImage> frame_;
  std::string tooltip_;
  std::string title_{kProductName};
  std::vector<MenuEntry> menu_;
  std::function<void(const std::string&)> on_click_;
  std::string name_;
  // Stays at 1 because the structure of the menu does not change; new titles and enabled flags go
  // out as property updates instead of a new layout.
  guint32 revision_ = 1;
  GDBusConnection* bus_ = nullptr;
  GCancellable* cancellable_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
  // GLib's ids for the registrations; 0 means there is none.
  guint item_object_ = 0, menu_object_ = 0, name_owner_ = 0, watcher_watch_ = 0;
};

}  // namespace

Result<std::unique_ptr<TrayItem>> create_status_notifier_item(TrayItemSetup setup, std::string_view bus_address) {
  if (!image_is_sound(setup.image)) return fail("Значок строки меню не создан: неверный размер изображения");
  std::set<std::string> ids;
  for (const MenuEntry& entry : setup.menu) {
    // A repeated id would leave the later entry out of reach, since find stops at the first match.
    // Separators are exempt and may share one.
    if (!entry.is_separator() && !ids.insert(entry.id).second) {
      return fail(fmt::format("Значок строки меню не создан: пункт меню {} повторяется", entry.id));
    }
  }
  auto item = std::make_unique<StatusNotifierItem>(std::move(setup));
  // The item is already on the heap when its address goes to GDBus, and moving the pointer on
  // return does not move the item. A bus that cannot be reached is not an error here; the caller
  // finds out through has_status_item.
  item->connect(bus_address);
  return std::unique_ptr<TrayItem>(std::move(item));
}

}  // namespace brivel::tray
