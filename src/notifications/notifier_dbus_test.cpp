// Runs inside dbus-run-session (see CMakeLists.txt): a test notification service on a second
// connection of this process answers the real notifier.
#include <gio/gio.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "notifications/notifier.h"
#include "notifications/notification_check.h"
#include "notifications/test_notification_server.h"
#include "platform/test_session_bus.h"

namespace brivel::notifications {
namespace {

using testing_bus::BusPeer;
using testing_bus::spin_until;

using testing_bus::TestNotificationServer;

// The handler runs on the notifier's thread and writes events_, which the test thread reads, hence
// the mutex. It also captures the fixture, so a notifier must not outlive it; the tests keep
// theirs in local variables.
class NotifierDbusTest : public ::testing::Test {
 protected:
  // Without a private bus the tests would talk to the desktop's real notification service, so they
  // are skipped.
  void SetUp() override {
    if (!testing_bus::on_private_bus()) GTEST_SKIP() << "needs the private session bus of dbus-run-session";
  }
  std::unique_ptr<Notifier> install() {
    return install_notification_delegate([this](NotificationEvent event) {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(event));
    });
  }
  // Serves the test service until `count` events have arrived; returns them.
  std::vector<NotificationEvent> events(std::size_t count) {
    // The lock is taken afresh for each check and not held across the wait, so the notifier's
    // thread can add events in between.
    spin_until([&] {
      std::lock_guard lock(mutex_);
      return events_.size() >= count;
    });
    testing_bus::spin_for(std::chrono::milliseconds(100));  // and no more arrive
    // Returns a copy of everything since the start of the test, not only what is new, so counts
    // add up: events(4) after events(2) repeats the first two.
    std::lock_guard lock(mutex_);
    return events_;
  }

  BusPeer peer_;
  std::mutex mutex_;
  std::vector<NotificationEvent> events_;
};

// Details stay empty, since the tests look at title, body and outcome.
settings::OperationReport report(std::string title, std::string body, settings::Outcome outcome) {
  return {std::move(title), std::move(body), "", outcome, std::nullopt};
}

// The first half runs with no service on the bus and expects an error text that names it; the
// second half starts one and expects a plain grant.
TEST_F(NotifierDbusTest, PermissionIsGrantedExactlyWhenTheServiceAnswers) {
  {
    auto notifier = install();
    notifier->request_permission();
    const auto answers = events(1);
    ASSERT_EQ(answers.size(), 1u);
    const auto* answer = std::get_if<PermissionAnswer>(&answers[0]);
    ASSERT_NE(answer, nullptr);
    const auto* text = std::get_if<std::string>(&answer->answer);
    ASSERT_NE(text, nullptr);
    EXPECT_NE(text->find("org.freedesktop.Notifications"), std::string::npos) << *text;
  }
  // No lock is needed: the notifier above has left its scope, and its destructor joins the thread
  // that calls the handler.
  events_.clear();
  // Declared before the notifier, so that it is still there while the notifier shuts down.
  TestNotificationServer server(peer_);
  auto notifier = install();
  notifier->request_permission();
  EXPECT_EQ(events(1), (std::vector<NotificationEvent>{PermissionAnswer{true}}));
}

TEST_F(NotifierDbusTest, AnIdentifierReplacesItsNotificationAndRemovalClosesIt) {
  TestNotificationServer server(peer_);
  auto notifier = install();
  notifier->post(report("Brivel включена", "Служба работает.", settings::Outcome::Success), "brivel.power");
  notifier->post(report("Не удалось включить Brivel", "Проверьте сеть.", settings::Outcome::Warning), "brivel.power");
  // The byte \xff is not valid UTF-8, which D-Bus strings must be, so the notifier replaces it
  // with U+FFFD before sending.
  notifier->post(report("Проверка", "Сеть \xff в порядке.", settings::Outcome::Success), "brivel.connectivity");
  EXPECT_EQ(events(3), (std::vector<NotificationEvent>{DeliveryAnswer{std::nullopt, "brivel.power"},
                                                       DeliveryAnswer{std::nullopt, "brivel.power"},
                                                       DeliveryAnswer{std::nullopt, "brivel.connectivity"}}));
  ASSERT_EQ(server.notify_calls.size(), 3u);
  EXPECT_EQ(server.notify_calls[0].app, "Brivel");
  EXPECT_EQ(server.notify_calls[0].replaces_id, 0u);
  EXPECT_TRUE(server.notify_calls[0].suppress_sound);  // Success is silent
  EXPECT_EQ(server.notify_calls[0].actions, (std::vector<std::string>{"default", "Открыть"}));
  // 1 is the id the server gave to the first post. The third post has another identifier and so
  // starts again from 0, which asks for a new notification.
  EXPECT_EQ(server.notify_calls[1].replaces_id, 1u);   // the newer takes the place of the older
  EXPECT_FALSE(server.notify_calls[1].suppress_sound); // Warning plays the default sound
  EXPECT_EQ(server.notify_calls[2].replaces_id, 0u);
  EXPECT_EQ(server.notify_calls[2].body, "Сеть \uFFFD в порядке.");
  // Three posts under two identifiers leave two notifications, and the one with id 1 shows the
  // newer text.
  ASSERT_EQ(server.on_screen.size(), 2u);
  EXPECT_EQ(server.on_screen[1].summary, "Не удалось включить Brivel");

  notifier->remove("brivel.power");
  notifier->remove("brivel.direct-access");  // nothing delivered under it
  spin_until([&] { return !server.close_calls.empty(); });
  // Gives a second close call time to arrive, so that the single entry below shows that the unused
  // identifier sent none.
  testing_bus::spin_for(std::chrono::milliseconds(100));
  EXPECT_EQ(server.close_calls, (std::vector<guint32>{1}));
  EXPECT_EQ(server.on_screen.size(), 1u);
  EXPECT_EQ(events(3).size(), 3u);  // closing sends nothing
}

TEST_F(NotifierDbusTest, WarningAndErrorAskForTheDefaultSoundTheOthersAreSilent) {
  TestNotificationServer server(peer_);
  auto notifier = install();
  using settings::Outcome;
  // Silent and sounding outcomes alternate, so a hint left from the previous post would show:
  // after Warning, Running must have no sound name and must ask for suppression.
  const struct {
    Outcome outcome;
    bool suppressed;
    std::string sound;
  } cases[] = {{Outcome::Success, true, ""},
               {Outcome::Warning, false, "message-new-instant"},
               {Outcome::Running, true, ""},
               {Outcome::Error, false, "message-new-instant"},
               {Outcome::Cancelled, true, ""}};
  // All under one identifier: a replacement must not keep the hints of the one it replaces.
  for (const auto& c : cases) notifier->post(report("Заголовок", "Текст", c.outcome), "brivel.power");
  // Waiting for all the answers first ensures that the server has recorded each call before its
  // list is read.
  ASSERT_EQ(events(std::size(cases)).size(), std::size(cases));
  ASSERT_EQ(server.notify_calls.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(server.notify_calls[i].suppress_sound, cases[i].suppressed) << i;
    EXPECT_EQ(server.notify_calls[i].sound_name, cases[i].sound) << i;
  }
}

TEST_F(NotifierDbusTest, ClicksBecomeEventsAndARefusalIsAnAnswer) {
  TestNotificationServer server(peer_);
  auto notifier = install();
  notifier->post(report("Рабочий ресурс недоступен", "Три проверки подряд без ответа: a.corp.", settings::Outcome::Warning),
                 "brivel.corporate-access");
  notifier->post(report("Brivel выключена", "Служба остановлена.", settings::Outcome::Success), "brivel.power");
  ASSERT_EQ(events(2).size(), 2u);
  // The server numbers its notifications from 1, so 1 is the corporate-access post and 2 the power
  // one.
  server.emit("ActionInvoked", g_variant_new("(us)", 1u, "default"));
  // Neither an action other than "default" nor the closing signal after it may produce an event.
  server.emit("ActionInvoked", g_variant_new("(us)", 1u, "other"));
  server.emit("NotificationClosed", g_variant_new("(uu)", 1u, 2u));
  server.emit("ActionInvoked", g_variant_new("(us)", 2u, "default"));
  server.emit("ActionInvoked", g_variant_new("(us)", 77u, "default"));  // not ours
  // Two delivery answers and two clicks make four; a further event from the three ignored signals
  // would break the exact count.
  const auto after_clicks = events(4);
  ASSERT_EQ(after_clicks.size(), 4u);
  // A corporate-access click has an event type of its own and carries no text, while the other
  // click brings back the title and body that were posted.
  EXPECT_EQ(after_clicks[2], NotificationEvent(CorporateAccessOpened{}));
  EXPECT_EQ(after_clicks[3], NotificationEvent(NotificationOpened{"Brivel выключена", "Служба остановлена."}));

  // From here the server answers a post with an error. It must still reach the handler as a
  // delivery answer, with the service's own message and without the prefix GLib puts before remote
  // errors.
  server.refuse = true;
  notifier->post(report("Проверка", "Текст \xff неверный", settings::Outcome::Error), "brivel.connectivity");
  const auto refused = events(5);
  ASSERT_EQ(refused.size(), 5u);
  EXPECT_EQ(refused[4], NotificationEvent(DeliveryAnswer{std::string("Отказано в показе"), "brivel.connectivity"}));
}

}  // namespace
}  // namespace brivel::notifications
