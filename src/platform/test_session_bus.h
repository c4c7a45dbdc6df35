/*
 * Lets a test play the other side of a D-Bus conversation in the same thread as the code it tests.
 * Everything depends on turning the main context: BusPeer::call() starts an asynchronous call and
 * spins until its callback has filled the Reply, and signal sinks and TestWatcher's handler run in
 * those same turns. Lists of signals and registrations therefore grow only while something spins.
 * TestWatcher borrows the peer's connection, so the peer must outlive it.
 */
#pragma once
// Test helper for code served on the main GLib context: a second connection to the test's private
// session bus that calls, reads properties and collects signals, turning the main context while it
// waits (a blocking call from this thread would never be served). Main thread only.
#include <gio/gio.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace brivel::testing_bus {

// Tests on the bus run only inside dbus-run-session, as CTest starts them; never on a desktop's bus.
inline bool on_private_bus() {
  // Only the exact text "1" counts; an unset variable or another value means no.
  const char* flag = std::getenv("BRIVEL_PRIVATE_SESSION_BUS");
  return flag != nullptr && std::string(flag) == "1";
}

// Turns the main context until `done` or the time limit; returns `done()`.
inline bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  // A steady clock keeps the limit independent of changes to the system time. The loop never
  // blocks in an iteration, so the limit holds even when no event arrives, and the final done()
  // counts work finished in the last turn.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < end) g_main_context_iteration(nullptr, FALSE);
  return done();
}

// The condition never holds, so the whole time is spent; this suits a check that something does
// not happen.
inline void spin_for(std::chrono::milliseconds time) {
  spin_until([] { return false; }, time);
}

// After a finished call exactly one of the two is filled. Pass it on by the pointer call()
// returns: a copy would release `value` twice.
struct Reply {
  GVariant* value = nullptr;  // owned; null on error
  std::string error;          // the remote error's name and message
  ~Reply() {
    if (value) g_variant_unref(value);
  }
};

class BusPeer {
 public:
  // Opens a connection of its own instead of the process-wide shared one, so the bus sees the peer
  // as a separate client. A failure does not throw: the error is dropped and connection() returns
  // null, which the test has to check before using the peer.
  BusPeer() {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    connection_ = address ? g_dbus_connection_new_for_address_sync(
                                address,
                                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                nullptr, nullptr, &error)
                          : nullptr;
    g_free(address);
    if (error) g_error_free(error);
  }
  ~BusPeer() {
    // Unsubscribing also lets GLib free the Sink that belongs to each subscription.
    for (guint id : subscriptions_) g_dbus_connection_signal_unsubscribe(connection_, id);
    if (connection_) g_object_unref(connection_);
  }
  BusPeer(const BusPeer&) = delete;
  BusPeer& operator=(const BusPeer&) = delete;

  GDBusConnection* connection() const { return connection_; }

  // `params` is consumed when floating.
  std::unique_ptr<Reply> call(const std::string& destination, const std::string& path, const std::string& interface,
                              const std::string& method, GVariant* params) {
    // Lives in this stack frame while the callback writes through it, so the frame must last until
    // the callback has run. The call's own limit of 5000 ms is shorter than the 10 s spin below:
    // an unanswered call comes back as a timeout error while the frame still exists.
    struct Pending {
      Reply* reply;
      bool done = false;
    };
    auto reply = std::make_unique<Reply>();
    Pending pending{reply.get()};
    g_dbus_connection_call(
        connection_, destination.c_str(), path.c_str(), interface.c_str(), method.c_str(), params, nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* p = static_cast<Pending*>(data);
          GError* error = nullptr;
          p->reply->value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          if (error) {
            // Null for an error raised locally, such as a timeout; the text then begins with ": ",
            // so it is still not empty.
            gchar* remote = g_dbus_error_get_remote_error(error);
            p->reply->error = std::string(remote ? remote : "") + ": " + error->message;
            g_free(remote);
            g_error_free(error);
          }
          p->done = true;
        },
        &pending);
    spin_until([&] { return pending.done; }, std::chrono::seconds(10));
    return reply;
  }

  // The property's value (owned), or null.
  GVariant* property(const std::string& destination, const std::string& path, const std::string& interface,
                     const std::string& name) {
    auto reply = call(destination, path, "org.freedesktop.DBus.Properties", "Get",
                      g_variant_new("(ss)", interface.c_str(), name.c_str()));
    if (!reply->value) return nullptr;
    GVariant* boxed = nullptr;
    // The reply is a tuple holding one boxed value. Unpacking takes a new reference, so the value
    // survives the Reply and the caller must unref it.
    g_variant_get(reply->value, "(v)", &boxed);
    return boxed;
  }

  // Collects the names of signals from `sender` on `interface` into `names`, with their parameters.
  void collect_signals(const std::string& sender, const std::string& interface, std::vector<std::string>& names,
                       std::vector<std::string>* printed = nullptr) {
    struct Sink {
      std::vector<std::string>* names;
      std::vector<std::string>* printed;
    };
    // The sink keeps bare pointers, so `names` and `printed` must outlive the subscription, which
    // lasts until the peer is destroyed. The null filters let each signal of the interface
    // through, whatever its name or object path.
    subscriptions_.push_back(g_dbus_connection_signal_subscribe(
        connection_, sender.c_str(), interface.c_str(), nullptr, nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GVariant* params,
           gpointer data) {
          auto* sink = static_cast<Sink*>(data);
          sink->names->push_back(name);
          if (sink->printed) {
            gchar* text = g_variant_print(params, FALSE);
            sink->printed->push_back(text);
            g_free(text);
          }
        },
        new Sink{&names, printed}, [](gpointer data) { delete static_cast<Sink*>(data); }));
  }

 private:
  GDBusConnection* connection_ = nullptr;
  std::vector<guint> subscriptions_;
};

inline constexpr const char* kWatcherXml = R"(<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
</interface></node>)";

// Plays org.kde.StatusNotifierWatcher: records who registers.
class TestWatcher {
 public:
  explicit TestWatcher(BusPeer& peer) : peer_(peer) {
    node_ = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    // The interface declares a single method, so the handler need not look at the method name.
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*, GVariant* params,
           GDBusMethodInvocation* invocation, gpointer self) {
          const gchar* service = nullptr;
          // "&s" lends a string that belongs to `params`; the registration stores its own copy.
          g_variant_get(params, "(&s)", &service);
          static_cast<TestWatcher*>(self)->registered.push_back({service, sender});
          // An empty reply is still required: without it the caller would wait until its timeout.
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        nullptr, nullptr, {}};
    // The object is registered before the name is requested, so a client that sees the name appear
    // finds the object already there.
    object_ = g_dbus_connection_register_object(peer_.connection(), "/StatusNotifierWatcher", node_->interfaces[0],
                                                &vtable, this, nullptr, nullptr);
    // Ownership arrives asynchronously: the context has to turn before clients can reach the
    // watcher by name.
    owner_ = g_bus_own_name_on_connection(peer_.connection(), "org.kde.StatusNotifierWatcher",
                                          G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr, nullptr, nullptr);
  }
  ~TestWatcher() {
    // The name is given up first, then the object behind it, and the interface description last.
    g_bus_unown_name(owner_);
    g_dbus_connection_unregister_object(peer_.connection(), object_);
    g_dbus_node_info_unref(node_);
  }

  struct Registration {
    // `service` is the argument the caller sent, `sender` its unique name on the bus; the two need
    // not be equal.
    std::string service, sender;
  };
  std::vector<Registration> registered;

 private:
  BusPeer& peer_;
  GDBusNodeInfo* node_ = nullptr;
  guint object_ = 0, owner_ = 0;
};

}  // namespace brivel::testing_bus
