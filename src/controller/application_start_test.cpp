// The start's steps on an empty simulated Mac: what the controller starts with and which start-up
// events wait in its channel.
#include "controller/application_start.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "controller/loop/headless_event_loop.h"
#include "domain_routing/service/install.h"
#include "platform/test_sysroot.h"
#include "platform/user_database.h"

namespace brivel::controller {
namespace {

namespace fs = std::filesystem;

// Each test gets its own fixture, and so its own simulated Mac, event loop and data path. The lock
// file lies in that data folder, so starts compete for it only within one test.
class ApplicationStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // HOME points nowhere while the data path comes from the user database, so files written under
    // data_ are found only if the start does not rely on HOME.
    setenv("HOME", "/nonexistent", 1);
    data_ = platform::find_user(getuid()).value().home / "Library/Application Support/Pathmere";
  }

  static Result<settings::ApplicationLocation> locate() {
    return settings::ApplicationLocation{"/Applications/Brivel.app", "file:///.file/id=1.2/"};
  }
  // Uses the overload that takes a ready loop; tests that care about the builder call
  // prepare_application directly.
  Result<PreparedStart> prepare(std::optional<std::string_view> option = std::nullopt) {
    return prepare_application(option, loop_, locate);
  }
  // The kinds of the events waiting in the channel, in order.
  static std::vector<std::size_t> posted(PreparedStart& start) {
    // Taking events empties the channel, so a second call on the same start would return nothing.
    // Each kind is the event's position in the ControllerEvent variant.
    std::vector<std::size_t> kinds;
    while (std::optional<ControllerEvent> event = start.context.receiver.try_take()) kinds.push_back(event->index());
    return kinds;
  }
  // Makes the parent folders first and replaces the content of an existing file.
  void write(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  // The text goes in raw, so a valid state needs its JSON quotes, as in "\"stopped\"".
  void write_power(std::string_view text) {
    write(mac_.path("/Library/Application Support/Brivel Routing/power.json"), text);
  }

  platform::TestSysroot mac_;
  desktop::runtime::HeadlessEventLoop loop_;
  fs::path data_;
};

// These are positions in the ControllerEvent variant; adding or reordering alternatives there
// means updating all three numbers.
constexpr std::size_t kOpenSettings = 12;
constexpr std::size_t kCheckConnections = 6;
constexpr std::size_t kRoutingAutomation = 15;

TEST_F(ApplicationStartTest, AFirstStartMakesTheDataFolderAndOpensTheSettingsOncePerReason) {
  write(data_ / "routing-authorization-deferred", "");
  fs::remove(data_ / "routing-authorization-deferred");  // the folder exists, the marker does not
  // fs::remove deletes a folder only when it is empty, so after this line the start has to make
  // the data folder itself.
  fs::remove(data_);
  // A stopped service rules out the repair event, leaving only the two reasons to open the
  // settings.
  write_power("\"stopped\"");
  Result<PreparedStart> start = prepare("--settings");
  ASSERT_TRUE(start) << start.error().chain();
  // One event comes from the absent profile store and one from the option; they are not merged.
  EXPECT_EQ(posted(*start), (std::vector<std::size_t>{kOpenSettings, kOpenSettings}));
  EXPECT_TRUE(fs::exists(data_ / "profile.json"));
  EXPECT_TRUE(fs::exists(data_ / "app.lock"));

  const ControllerState& state = start->controller.state;
  EXPECT_EQ(state.power_state, settings::PowerState::Stopped);
  EXPECT_FALSE(state.monitoring_gate->active());
  EXPECT_EQ(state.switch_state, SwitchState::Standard);
  EXPECT_TRUE(state.journal.empty());
  // With no start notice the default text stays, and report_text is a copy of it.
  EXPECT_EQ(state.activity_text, "Проверяю подключения…");
  EXPECT_EQ(state.report_text, "Проверяю подключения…");
  EXPECT_FALSE(state.keep_report_texts);
  EXPECT_EQ(state.connection_text, "Ожидание проверки");
  EXPECT_EQ(std::get<std::string>(state.last_report), "Ожидаю автоматической проверки сети…");
  EXPECT_EQ(state.notification_text, "Разрешение на уведомления ещё не проверено");
  EXPECT_EQ(state.deferral_marker, data_ / "routing-authorization-deferred");
}

// No power file is written here, yet the gate is active and the repair is posted: an absent file
// reads as a running service, unlike an unreadable one.
TEST_F(ApplicationStartTest, ARunningServiceRepairsOnlyWithoutTheDeferralMarker) {
  write(data_ / "profile.json", "");
  fs::remove(data_ / "profile.json");
  // This file alone counts as a profile store, so no OpenSettings event joins the expected lists.
  write(data_ / "profiles.json", R"({"version":1,"active":0,"items":[]})");
  // A Mac new enough for the routing service, which is not installed: it needs a repair.
  write(mac_.path("/System/Library/CoreServices/SystemVersion.plist"),
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n\t<key>ProductVersion</key>\n"
        "\t<string>26.1</string>\n</dict>\n</plist>\n");
  // Without this check, the empty list at the end could come from a service needing no repair, not
  // from the marker.
  ASSERT_TRUE(domain_routing::service::routing_needs_repair());
  {
    // The inner block destroys this start before the next one, which releases the lock; otherwise
    // the second prepare would be refused.
    Result<PreparedStart> start = prepare("--check-connections");
    ASSERT_TRUE(start) << start.error().chain();
    // The repair is posted before the option's event, whatever the option is.
    EXPECT_EQ(posted(*start), (std::vector<std::size_t>{kRoutingAutomation, kCheckConnections}));
    EXPECT_TRUE(start->controller.state.monitoring_gate->active());
  }
  // Only the marker's presence is examined, not its content.
  write(data_ / "routing-authorization-deferred", "");
  Result<PreparedStart> start = prepare();
  ASSERT_TRUE(start) << start.error().chain();
  EXPECT_EQ(posted(*start), std::vector<std::size_t>{});
}

TEST_F(ApplicationStartTest, ASessionThatNeedsRecoveryIsTheStartNotice) {
  // A readable record with recovery_needed set leads to ResetNeeded, and the session itself is
  // still kept in the state.
  write(data_ / "session.json",
        R"({"service":{"id":"6F1C","name":"Work VPN"},"amnezia":"utun4","recovery_needed":true})");
  Result<PreparedStart> start = prepare();
  ASSERT_TRUE(start) << start.error().chain();
  const ControllerState& state = start->controller.state;
  EXPECT_EQ(state.switch_state, SwitchState::ResetNeeded);
  ASSERT_TRUE(state.session);
  EXPECT_EQ(state.session->amnezia, "utun4");
  ASSERT_FALSE(state.journal.empty());
  EXPECT_EQ(state.journal.front().title, "Проверяю незавершённую сессию");
  EXPECT_EQ(state.activity_text, "Проверяю незавершённую сессию");
  EXPECT_TRUE(state.keep_report_texts);
  // The shared copy is read under its mutex, the way it must be read when workers are running.
  std::lock_guard lock(state.worker_shared->mutex);
  EXPECT_EQ(state.worker_shared->value.switch_state, SwitchState::ResetNeeded);
  // The publication made during the start leaves the generation at zero.
  EXPECT_EQ(state.worker_shared->value.generation, 0u);
}

TEST_F(ApplicationStartTest, ABrokenProfileAndAnUnreadablePowerStateDoNotStopTheStart) {
  // The file exists but does not parse, so this is a profile problem and not a first start.
  write(data_ / "profiles.json", "{");
  write_power("\"sideways\"");
  Result<PreparedStart> start = prepare();
  ASSERT_TRUE(start) << start.error().chain();
  const ControllerState& state = start->controller.state;
  ASSERT_FALSE(state.journal.empty());
  // Searched for inside the details, not compared whole, because the loader's own error text
  // follows the prefix.
  EXPECT_NE(state.journal.front().details.find("Проверьте профиль Brivel: "), std::string::npos)
      << state.journal.front().details;
  EXPECT_EQ(state.activity_text, state.journal.front().title);
  EXPECT_EQ(state.power_state, settings::PowerState::Restoring);
  ASSERT_TRUE(state.power_warning);
  // Restoring is not Running, so the gate stays inactive.
  EXPECT_FALSE(state.monitoring_gate->active());
}

TEST_F(ApplicationStartTest, AnUnreadablePowerStateNamesItsFile) {
  // The message shows the system path, not the place under the test root where write_power puts
  // the file.
  constexpr std::string_view kPrefix =
      "Не удалось прочитать /Library/Application Support/Brivel Routing/power.json: ";
  for (std::string_view garbage : {"garbage", "\"sideways\"", ""}) {
    write_power(garbage);
    // Each round's start is destroyed at the end of the loop body, so the next round can take the
    // lock.
    Result<PreparedStart> start = prepare();
    ASSERT_TRUE(start) << start.error().chain();
    const std::optional<std::string>& warning = start->controller.state.power_warning;
    ASSERT_TRUE(warning) << garbage;
    EXPECT_EQ(warning->rfind(kPrefix, 0), 0u) << *warning;
    // Something must follow the prefix: the cause of the failure.
    EXPECT_GT(warning->size(), kPrefix.size()) << *warning;
    Result<settings::PowerState> read = read_power_file();
    ASSERT_FALSE(read);
    // The direct reader and the start report the same text, because the start stores the reader's
    // whole error chain.
    EXPECT_EQ(read.error().chain(), *warning);
  }
}

// flock ties a lock to the open file description, so two opens conflict even inside one process
// and the test needs no second process.
TEST_F(ApplicationStartTest, ASecondStartWhileTheFirstHoldsTheLockIsRefused) {
  Result<PreparedStart> first = prepare();
  ASSERT_TRUE(first) << first.error().chain();
  Result<PreparedStart> second = prepare();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().chain(), "Brivel уже запущен");
  // Assigning a failure destroys the PreparedStart held until now, together with the state that
  // owns the descriptor.
  first = fail("released");  // closing the first's descriptor ends its lock
  EXPECT_TRUE(prepare());
}

TEST_F(ApplicationStartTest, TheApplicationIsBuiltUnderTheLockAndTheTestNotificationIsOnlyRequested) {
  write(data_ / "profiles.json", R"({"version":1,"active":0,"items":[]})");
  write_power("\"stopped\"");
  int builds = 0;
  // Counts its calls, to show on which side of the lock the application is built.
  const BuildApplication build = [&]() -> Result<desktop::runtime::EventLoop*> {
    ++builds;
    return &loop_;
  };
  Result<PreparedStart> first = prepare_application("--test-notification", build, locate);
  ASSERT_TRUE(first) << first.error().chain();
  EXPECT_EQ(builds, 1);
  EXPECT_TRUE(first->controller.state.test_requested);
  // The list is empty because the store exists, the service is stopped and this option only sets a
  // flag.
  EXPECT_EQ(posted(*first), std::vector<std::size_t>{});

  Result<PreparedStart> second = prepare_application(std::nullopt, build, locate);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().chain(), "Brivel уже запущен");
  EXPECT_EQ(builds, 1);  // a refused start builds nothing

  first = fail("released");
  // The lock is already taken when this builder fails, so its error must come back unchanged and
  // the lock must be given up.
  Result<PreparedStart> unbuilt = prepare_application(
      "--settings", []() -> Result<desktop::runtime::EventLoop*> { return fail("Не найден домашний каталог"); },
      locate);
  ASSERT_FALSE(unbuilt);
  EXPECT_EQ(unbuilt.error().chain(), "Не найден домашний каталог");
  Result<PreparedStart> plain = prepare();
  ASSERT_TRUE(plain) << plain.error().chain();  // the failed start released its lock
  EXPECT_FALSE(plain->controller.state.test_requested);
}

TEST_F(ApplicationStartTest, ALockThatIsNoFileEndsTheStartWithTheSystemsErrorAndTheFile) {
  // A folder under the lock's name makes the read-write open fail, so the start ends before flock
  // is tried.
  fs::create_directories(data_ / "app.lock");
  Result<PreparedStart> start = prepare();
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error().chain(),
            "Не удалось открыть " + (data_ / "app.lock").string() + ": Is a directory (os error 21)");
}

}  // namespace
}  // namespace brivel::controller
