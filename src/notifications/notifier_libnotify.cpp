// The notifier on Linux desktops. libnotify's calls wait for the notification service, so they run
// on a thread of their own with its own GLib main context, which also receives the service's
// signals (a click on a notification); the main thread only queues tasks to it.
#include <gio/gio.h>
#include <libnotify/notify.h>

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "core/product.h"
#include "core/text.h"
#include "notifications/notifier.h"

namespace brivel::notifications {
namespace {

constexpr int kCapabilitiesTimeoutMs = 10'000;
// The sound theme's name for a new message: what desktops play for a notification by default.
constexpr const char* kDefaultSound = "message-new-instant";

std::string utf8(const std::string& text) { return text::is_valid_utf8(text) ? text : text::decode_lossy(text); }

std::string error_text(GError* error) {
  g_dbus_error_strip_remote_error(error);
  return utf8(error->message);
}

class LibnotifyNotifier final : public Notifier {
 public:
  explicit LibnotifyNotifier(NotificationHandler handler)
      : handler_(std::move(handler)), context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
    thread_ = std::thread([this] { serve(); });
  }

  ~LibnotifyNotifier() override {
    // Queued after every task already asked for, so those still run.
    run([this] { g_main_loop_quit(loop_); });
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  LibnotifyNotifier(const LibnotifyNotifier&) = delete;
  LibnotifyNotifier& operator=(const LibnotifyNotifier&) = delete;

  void request_permission() override { run([this] { ask_permission(); }); }

  void post(const settings::OperationReport& report, std::string_view identifier) override {
    run([this, report, id = std::string(identifier)] { deliver(report, id); });
  }

  void remove(std::string_view identifier) override {
    run([this, id = std::string(identifier)] { close(id); });
  }

 private:
  struct Delivered {
    NotifyNotification* notification = nullptr;
    std::string title, body;
  };
  struct ActionTarget {
    LibnotifyNotifier* notifier;
    std::string identifier;
  };

  void serve() {
    g_main_context_push_thread_default(context_);
    // libnotify's connection to the service is made on first use, on this thread's context.
    if (!notify_is_initted()) notify_init(std::string(kProductName).c_str());
    g_main_loop_run(loop_);
    for (auto& [id, delivered] : delivered_) g_object_unref(delivered.notification);
    delivered_.clear();
    notify_uninit();
    // The bus frees what its signal subscriptions held in idle calls on this context.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
  }

  void run(std::function<void()> task) {
    g_main_context_invoke_full(
        context_, G_PRIORITY_DEFAULT,
        [](gpointer data) {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(task)), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

  // Allowed exactly when the service answers: it has no permission of its own to ask for.
  void ask_permission() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    GVariant* reply = bus == nullptr ? nullptr
                                     : g_dbus_connection_call_sync(
                                           bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                           "org.freedesktop.Notifications", "GetCapabilities", nullptr,
                                           G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, kCapabilitiesTimeoutMs,
                                           nullptr, &error);
    if (bus != nullptr) g_object_unref(bus);
    if (reply != nullptr) {
      g_variant_unref(reply);
      handler_(PermissionAnswer{true});
      return;
    }
    std::string text = error_text(error);
    g_error_free(error);
    handler_(PermissionAnswer{std::move(text)});
  }

  void deliver(const settings::OperationReport& report, const std::string& id) {
    const std::string title = utf8(report.title), body = utf8(report.body);
    auto [it, fresh] = delivered_.try_emplace(id);
    Delivered& delivered = it->second;
    if (fresh) {
      delivered.notification = notify_notification_new(title.c_str(), body.c_str(), nullptr);
      notify_notification_add_action(
          delivered.notification, "default", "Открыть", &LibnotifyNotifier::on_default_action,
          new ActionTarget{this, id}, [](gpointer data) { delete static_cast<ActionTarget*>(data); });
    } else {
      // Shown again under its replace-id: the newer takes the older's place.
      notify_notification_update(delivered.notification, title.c_str(), body.c_str(), nullptr);
      notify_notification_clear_hints(delivered.notification);
    }
    const bool sound =
        report.outcome == settings::Outcome::Warning || report.outcome == settings::Outcome::Error;
    // Servers differ on what an unmarked notification does, so both ways are said outright.
    if (sound) {
      notify_notification_set_hint(delivered.notification, "sound-name", g_variant_new_string(kDefaultSound));
    } else {
      notify_notification_set_hint(delivered.notification, "suppress-sound", g_variant_new_boolean(TRUE));
    }
    delivered.title = title;
    delivered.body = body;
    GError* error = nullptr;
    if (notify_notification_show(delivered.notification, &error)) {
      handler_(DeliveryAnswer{std::nullopt, id});
      return;
    }
    std::string text = error_text(error);
    g_error_free(error);
    handler_(DeliveryAnswer{std::move(text), id});
  }

  void close(const std::string& id) {
    auto it = delivered_.find(id);
    if (it == delivered_.end()) return;
    // A notification the user already closed is no failure.
    GError* error = nullptr;
    if (!notify_notification_close(it->second.notification, &error)) g_error_free(error);
    g_object_unref(it->second.notification);
    delivered_.erase(it);
  }

  static void on_default_action(NotifyNotification*, char*, gpointer data) {
    const auto* target = static_cast<ActionTarget*>(data);
    LibnotifyNotifier& self = *target->notifier;
    if (target->identifier == kCorporateAccessNotification) {
      self.handler_(CorporateAccessOpened{});
      return;
    }
    auto it = self.delivered_.find(target->identifier);
    if (it == self.delivered_.end()) return;
    self.handler_(NotificationOpened{it->second.title, it->second.body});
  }

  NotificationHandler handler_;
  GMainContext* context_;
  GMainLoop* loop_;
  std::map<std::string, Delivered> delivered_;  // the notifier thread's own
  std::thread thread_;
};

}  // namespace

std::unique_ptr<Notifier> install_notification_delegate(NotificationHandler handler) {
  return std::make_unique<LibnotifyNotifier>(std::move(handler));
}

}  // namespace brivel::notifications
