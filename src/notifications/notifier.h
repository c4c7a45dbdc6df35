#pragma once
// Notifier: the user notifications of the application and the answers of the notification
// service, turned into events for the controller. Made once at start on the main thread and owned
// by the controller's state; its methods return at once and are called on the main thread. The
// handler is called on a thread of the notifier's own and must be safe from any thread (the
// controller's only queues an event and wakes the main loop).
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "settings/model/operation_report.h"

namespace brivel::notifications {

// Every notification is posted under one of these; a new one replaces the one delivered under
// the same identifier.
inline constexpr std::string_view kSwitchNotification = "brivel.switch";
inline constexpr std::string_view kPowerNotification = "brivel.power";
inline constexpr std::string_view kRoutingNotification = "brivel.routing";
inline constexpr std::string_view kRoutingRecoveryNotification = "brivel.routing-recovery";
inline constexpr std::string_view kConnectivityNotification = "brivel.connectivity";
inline constexpr std::string_view kCorporateAccessNotification = "brivel.corporate-access";
inline constexpr std::string_view kDirectAccessNotification = "brivel.direct-access";
inline constexpr std::string_view kTestNotification = "brivel.test";

// Kind 0: the granted flag, or the error's text when the question could not be asked.
struct PermissionAnswer {
  std::variant<bool, std::string> answer;
  bool operator==(const PermissionAnswer&) const = default;
};
// Kind 1: the error's text when posting failed, and the notification's identifier.
struct DeliveryAnswer {
  std::optional<std::string> error;
  std::string identifier;
  bool operator==(const DeliveryAnswer&) const = default;
};
// Kind 2: the user opened a "brivel.corporate-access" notification.
struct CorporateAccessOpened {
  bool operator==(const CorporateAccessOpened&) const = default;
};
// Kind 3: the user opened any other notification.
struct NotificationOpened {
  std::string title;
  std::string body;
  bool operator==(const NotificationOpened&) const = default;
};
using NotificationEvent = std::variant<PermissionAnswer, DeliveryAnswer, CorporateAccessOpened, NotificationOpened>;
using NotificationHandler = std::function<void(NotificationEvent)>;

class Notifier {
 public:
  virtual ~Notifier() = default;
  // The answer arrives later as a PermissionAnswer.
  virtual void request_permission() = 0;
  // Replaces what was delivered under `identifier`; Warning and Error play the default sound, the
  // other outcomes are silent. The outcome arrives later as a DeliveryAnswer.
  virtual void post(const settings::OperationReport& report, std::string_view identifier) = 0;
  // Takes the delivered notification with `identifier` away.
  virtual void remove(std::string_view identifier) = 0;
};

// The desktop notification service (org.freedesktop.Notifications through libnotify): the fixed
// identifiers become replace-ids, the action "default" (a click on the notification) is the user
// opening it, and the permission is granted when the service answers GetCapabilities.
std::unique_ptr<Notifier> install_notification_delegate(NotificationHandler handler);

}  // namespace brivel::notifications
