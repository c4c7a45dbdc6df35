/*
 * Answers the desktop notification calls of the code under test and records what it was asked to
 * show or close. The constructor publishes the object and spins the bus until the name is owned,
 * so a test can send calls as soon as it returns. GDBus then hands each call to on_method, which
 * fills the public fields that tests read and sends the reply. Tests steer it by setting refuse or
 * by calling emit.
 */
#pragma once
// A test org.freedesktop.Notifications on a connection of the test process, for the tests that run
// inside dbus-run-session. Its fields are read and written on the thread that spins the bus.
#include <gio/gio.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/test_session_bus.h"

namespace brivel::testing_bus {

// GDBus checks incoming calls against this description before on_method runs, so the argument
// types here must agree with the format strings used there.
inline constexpr const char* kServerXml = R"xml(<node><interface name="org.freedesktop.Notifications">
  <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  <method name="Notify">
   <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
   <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
   <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
  </method>
  <method name="CloseNotification"><arg type="u" direction="in"/></method>
  <method name="GetServerInformation">
   <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
  </method>
  <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
</interface></node>)xml";

// Plays org.freedesktop.Notifications: keeps the notifications on screen by id.
class TestNotificationServer {
 public:
  struct Shown {
    std::string app, summary, body;
    guint32 replaces_id = 0;
    // Flat list as it came over the bus, where keys and labels alternate: two buttons give four
    // strings.
    std::vector<std::string> actions;
    bool suppress_sound = false;
    std::string sound_name;  // the "sound-name" hint, empty when absent
  };

  // The object is registered before the name is requested, so a client that sees the name appear
  // already finds something to call. The peer is kept by reference and must outlive the server.
  explicit TestNotificationServer(BusPeer& peer) : peer_(peer) {
    node_ = g_dbus_node_info_new_for_xml(kServerXml, nullptr);
    static const GDBusInterfaceVTable vtable = {&TestNotificationServer::on_method, nullptr, nullptr, {}};
    object_ = g_dbus_connection_register_object(peer_.connection(), "/org/freedesktop/Notifications",
                                                node_->interfaces[0], &vtable, this, nullptr, nullptr);
    owner_ = g_bus_own_name_on_connection(peer_.connection(), "org.freedesktop.Notifications",
                                          G_BUS_NAME_OWNER_FLAGS_NONE, &on_acquired, nullptr, this, nullptr);
    spin_until([this] { return acquired_; });
  }
  // The callbacks hold a bare pointer to this object, so both registrations have to go before it
  // does.
  ~TestNotificationServer() {
    g_bus_unown_name(owner_);
    g_dbus_connection_unregister_object(peer_.connection(), object_);
    g_dbus_node_info_unref(node_);
  }

  // A null destination broadcasts the signal. `params` must be a tuple such as "(us)" for
  // ActionInvoked; a floating one is consumed by the call.
  void emit(const char* signal, GVariant* params) {
    g_dbus_connection_emit_signal(peer_.connection(), nullptr, "/org/freedesktop/Notifications",
                                  "org.freedesktop.Notifications", signal, params, nullptr);
  }

  // History of accepted Notify calls, replacements included; on_screen holds just the latest
  // content per id.
  std::vector<Shown> notify_calls;
  std::vector<guint32> close_calls;
  std::map<guint32, Shown> on_screen;
  bool refuse = false;

 private:
  static void on_acquired(GDBusConnection*, const gchar*, gpointer self) {
    static_cast<TestNotificationServer*>(self)->acquired_ = true;
  }

  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<TestNotificationServer*>(data);
    const std::string_view m = method;
    if (m == "GetCapabilities") {
      // The "^as" format finds the end of the array by its null entry.
      const char* caps[] = {"body", "actions", "sound", nullptr};
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
    } else if (m == "GetServerInformation") {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "test", "brivel", "1", "1.2"));
    } else if (m == "CloseNotification") {
      guint32 id = 0;
      g_variant_get(params, "(u)", &id);
      self->close_calls.push_back(id);
      self->on_screen.erase(id);
      g_dbus_method_invocation_return_value(invocation, nullptr);
      // Sent after the reply, even for an id that was not on screen. Reason 3 means closed by a
      // CloseNotification call.
      self->emit("NotificationClosed", g_variant_new("(uu)", id, 3u));
    } else if (m == "Notify") {
      // A refused call leaves no trace in notify_calls or on_screen.
      if (self->refuse) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "Отказано в показе");
        return;
      }
      Shown shown;
      const gchar *app = nullptr, *summary = nullptr, *body = nullptr;
      const gchar** actions = nullptr;
      GVariant* hints = nullptr;
      // The strings are borrowed from `params`; `actions` is a new array of borrowed strings, so
      // only the array is freed; `hints` is a new reference. The two null places skip the icon and
      // the timeout.
      g_variant_get(params, "(&su&s&s&s^a&s@a{sv}i)", &app, &shown.replaces_id, nullptr, &summary, &body, &actions,
                    &hints, nullptr);
      shown.app = app;
      shown.summary = summary;
      shown.body = body;
      for (const gchar** a = actions; a && *a; ++a) shown.actions.emplace_back(*a);
      g_free(actions);
      g_variant_lookup(hints, "suppress-sound", "b", &shown.suppress_sound);
      const gchar* sound_name = nullptr;
      // The name points into `hints`, so it is copied before the unref below.
      if (g_variant_lookup(hints, "sound-name", "&s", &sound_name)) shown.sound_name = sound_name;
      g_variant_unref(hints);
      // A first Notify with replaces_id 0 gets 1, a second with replaces_id 1 keeps 1 and
      // overwrites that entry, and the next with 0 gets 2.
      const guint32 id = shown.replaces_id != 0 ? shown.replaces_id : ++self->last_id_;
      self->notify_calls.push_back(shown);
      self->on_screen[id] = shown;
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
    } else {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
    }
  }

  BusPeer& peer_;
  GDBusNodeInfo* node_ = nullptr;
  guint object_ = 0, owner_ = 0;
  guint32 last_id_ = 0;
  bool acquired_ = false;
};

}  // namespace brivel::testing_bus
