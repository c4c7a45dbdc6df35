/*
 * Runs one permission request and one test post against a notifier and turns its asynchronous
 * answers into a single blocking result. The notifier's handler pushes events into a queue from
 * its own thread, and the calling thread takes them out by type: first the permission answer, then
 * the delivery answer. Both waits share one deadline. The two report builders supply the texts for
 * the post and for the refusal.
 */
#include "notifications/notification_check.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

#include "operation/operation_reports.h"

namespace brivel::notifications {
namespace {

// Events from the notifier's thread, waited for on the caller's.
class EventQueue {
 public:
  // The lock is released before notifying, so the woken thread does not run straight into a held
  // mutex.
  void push(NotificationEvent event) {
    {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(event));
    }
    ready_.notify_one();
  }

  // The next event of type T, skipping others, until `deadline`.
  template <typename T>
  std::optional<T> next(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    for (;;) {
      while (!events_.empty()) {
        NotificationEvent event = std::move(events_.front());
        events_.pop_front();
        // An event of another type is dropped for good, so callers must ask for types in the order
        // in which the answers come.
        if (T* wanted = std::get_if<T>(&event)) return std::move(*wanted);
      }
      // A timeout ends the wait only if the queue is empty, so an event that arrives right at the
      // deadline is still examined. A spurious wake-up just goes round the loop again.
      if (ready_.wait_until(lock, deadline) == std::cv_status::timeout && events_.empty()) return std::nullopt;
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<NotificationEvent> events_;
};

}  // namespace

settings::OperationReport test_notification_report() {
  return operation::new_operation_report("Уведомления Brivel работают",
                                         "Это проверочное уведомление. VPN-подключения не изменялись.", "",
                                         settings::Outcome::Success);
}

settings::OperationReport notifications_unavailable_report(const std::optional<std::string>& error) {
  return operation::new_operation_report(
      "Уведомления недоступны",
      "Разрешите уведомления Brivel в настройках macOS. Статус переключения и подробности доступны в меню "
      "приложения.",
      error.value_or(""), settings::Outcome::Warning);
}

Result<void> send_test_notification(const NotifierFactory& install, std::chrono::milliseconds limit) {
  // Fixed once for both waits: with a limit of 300 ms and a permission answer after 200, the
  // delivery has 100 left.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Shared with the handler, so the queue lives as long as any copy of the handler can still push
  // to it.
  auto queue = std::make_shared<EventQueue>();
  std::unique_ptr<Notifier> notifier = install([queue](NotificationEvent event) { queue->push(std::move(event)); });
  notifier->request_permission();
  const std::optional<PermissionAnswer> permission = queue->next<PermissionAnswer>(deadline);
  if (!permission) return fail("Служба уведомлений не ответила");
  // Anything but a granted flag is a refusal: both false and an error text compare unequal to
  // true.
  if (permission->answer != std::variant<bool, std::string>(true)) {
    const std::string* error = std::get_if<std::string>(&permission->answer);
    const settings::OperationReport report =
        notifications_unavailable_report(error ? std::optional(*error) : std::nullopt);
    // Built from the inside out, to read title, body, details. Without details the body is the
    // innermost message, which avoids an empty last part.
    Error chain = Error::message(report.body);
    if (!report.details.empty()) chain = Error::message(report.details).context(report.body);
    return fail(std::move(chain).context(report.title));
  }
  notifier->post(test_notification_report(), kTestNotification);
  for (;;) {
    const std::optional<DeliveryAnswer> delivery = queue->next<DeliveryAnswer>(deadline);
    if (!delivery) return fail("Служба уведомлений не ответила");
    // Answers for other identifiers are passed over; the shared deadline keeps this loop finite.
    if (delivery->identifier != kTestNotification) continue;
    if (delivery->error) return fail(Error::message(*delivery->error).context("Ошибка уведомления"));
    return {};
  }
}

}  // namespace brivel::notifications
