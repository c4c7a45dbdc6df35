/*
 * Checks the report texts and drives send_test_notification against a scripted notifier. Each test
 * fills a Script with the permission and delivery answers to give. The notifier plays them back
 * through the handler from its own threads and records the posts in the same Script. The tests
 * then compare the returned error chain and the recorded posts.
 */
#include "notifications/notification_check.h"

#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace brivel::notifications {
namespace {

using std::chrono::milliseconds;

// Answers from a thread of its own, as the service's answers arrive: the permission as scripted,
// and each post with the scripted delivery error (none by default).
class ScriptedNotifier final : public Notifier {
 public:
  // Owned by the test and only referenced by the notifier, so the posts can still be read after
  // send_test_notification has destroyed the notifier.
  struct Script {
    std::optional<PermissionAnswer> permission;
    std::optional<std::string> delivery_error;
    std::vector<std::pair<settings::OperationReport, std::string>> posted;
  };
  ScriptedNotifier(Script& script, NotificationHandler handler) : script_(script), handler_(std::move(handler)) {}
  ~ScriptedNotifier() override {
    // The threads use handler_ and script_, so they must finish before the members go; destroying
    // a std::thread that is still joinable would also terminate the process.
    for (std::thread& t : threads_) t.join();
  }
  void request_permission() override {
    if (!script_.permission) return;  // the service never answers
    threads_.emplace_back([this, answer = *script_.permission] {
      // The wait for the permission has to skip this event; taking it for the answer, or for the
      // delivery later on, would break the tests.
      handler_(DeliveryAnswer{std::nullopt, "brivel.switch"});  // unrelated traffic first
      handler_(answer);
    });
  }
  void post(const settings::OperationReport& report, std::string_view identifier) override {
    // Recorded on the caller's thread, before the answering thread starts, so the test can read
    // the list without a lock.
    script_.posted.emplace_back(report, std::string(identifier));
    threads_.emplace_back([this, id = std::string(identifier)] { handler_(DeliveryAnswer{script_.delivery_error, id}); });
  }
  void remove(std::string_view) override {}

 private:
  Script& script_;
  NotificationHandler handler_;
  std::vector<std::thread> threads_;
};

// The long default limit is a ceiling, not a delay: the call returns as soon as the answers are
// in.
Result<void> send(ScriptedNotifier::Script& script, milliseconds limit = milliseconds(5000)) {
  return send_test_notification(
      [&](NotificationHandler handler) { return std::make_unique<ScriptedNotifier>(script, std::move(handler)); },
      limit);
}

TEST(TestNotificationReports, CarryTheTextsAndOutcomes) {
  const settings::OperationReport test = test_notification_report();
  EXPECT_EQ(test.title, "Уведомления Brivel работают");
  EXPECT_EQ(test.body, "Это проверочное уведомление. VPN-подключения не изменялись.");
  EXPECT_EQ(test.details, "");
  EXPECT_EQ(test.outcome, settings::Outcome::Success);
  const settings::OperationReport refused = notifications_unavailable_report("нет службы");
  EXPECT_EQ(refused.title, "Уведомления недоступны");
  EXPECT_EQ(refused.body,
            "Разрешите уведомления Brivel в настройках macOS. Статус переключения и подробности доступны в меню "
            "приложения.");
  EXPECT_EQ(refused.details, "нет службы");
  EXPECT_EQ(refused.outcome, settings::Outcome::Warning);
  EXPECT_EQ(notifications_unavailable_report(std::nullopt).details, "");
}

TEST(SendTestNotification, PostsOnceWhenAllowed) {
  ScriptedNotifier::Script script{PermissionAnswer{true}, std::nullopt, {}};
  ASSERT_TRUE(send(script));
  ASSERT_EQ(script.posted.size(), 1u);
  EXPECT_EQ(script.posted[0].first.title, "Уведомления Brivel работают");
  EXPECT_EQ(script.posted[0].second, "brivel.test");
}

TEST(SendTestNotification, ReportsEveryWayItCanFail) {
  const std::string body =
      "Разрешите уведомления Brivel в настройках macOS. Статус переключения и подробности доступны в меню приложения.";
  // One row for each failure: refused, refused with an error text, allowed but not delivered, and
  // never answered. The second row's text comes last in the chain, as the details under title and
  // body.
  const struct {
    std::optional<PermissionAnswer> permission;
    std::optional<std::string> delivery_error;
    std::string chain;
  } cases[] = {
      {PermissionAnswer{false}, std::nullopt, "Уведомления недоступны: " + body},
      {PermissionAnswer{std::string("Нет службы")}, std::nullopt, "Уведомления недоступны: " + body + ": Нет службы"},
      {PermissionAnswer{true}, std::string("Отказано"), "Ошибка уведомления: Отказано"},
      {std::nullopt, std::nullopt, "Служба уведомлений не ответила"},
  };
  for (const auto& c : cases) {
    ScriptedNotifier::Script script{c.permission, c.delivery_error, {}};
    // Only the row without a permission answer uses up the 300 ms; the others fail as soon as
    // their answer arrives.
    Result<void> result = send(script, milliseconds(300));
    ASSERT_FALSE(result) << c.chain;
    EXPECT_EQ(result.error().chain(), c.chain);
    // The one row that is allowed to post is the one with a delivery error, so that field also
    // tells how many posts to expect.
    EXPECT_EQ(script.posted.size(), c.delivery_error ? 1u : 0u) << c.chain;
  }
}

}  // namespace
}  // namespace brivel::notifications
