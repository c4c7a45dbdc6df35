#pragma once
// The test notification that "--test-notification" asks for, and the report shown when
// notifications cannot be shown. The controller posts the first when the permission answer
// allows it and leaves the second for its refresh otherwise.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/error.h"
#include "notifications/notifier.h"
#include "settings/model/operation_report.h"

namespace brivel::notifications {

// "Уведомления Brivel работают", Success.
settings::OperationReport test_notification_report();
// "Уведомления недоступны", Warning, with the permission error's text as details when there is one.
settings::OperationReport notifications_unavailable_report(const std::optional<std::string>& error);

using NotifierFactory = std::function<std::unique_ptr<Notifier>(NotificationHandler)>;

// The test notification from the command line without the menu-bar application: asks for the
// permission, posts the test report under "brivel.test" when allowed and waits for its delivery
// answer. Errors: the unavailable report (title, body and details as the chain), "Ошибка
// уведомления" over the delivery error, or "Служба уведомлений не ответила" after `limit`.
// Blocks the calling thread.
Result<void> send_test_notification(const NotifierFactory& install, std::chrono::milliseconds limit);

}  // namespace brivel::notifications
