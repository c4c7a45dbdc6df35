// Runs inside dbus-run-session, once also under Xvfb (see CMakeLists.txt): the program started as the menu-bar
// application on the demo Mac puts its item on the private bus, where a test watcher on a second
// connection of this process finds it and reads its menu and tooltip; a test notification service
// answers the program's notifier.
#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "control/tool_runner.h"
#include "notifications/test_notification_server.h"
#include "platform/test_session_bus.h"
#include "platform/test_sysroot.h"
#include "profiles/profile_store.h"
#include "sim/demo.h"
#include "sim/fixture.h"

namespace brivel::app {
namespace {

namespace fs = std::filesystem;
using testing_bus::BusPeer;
using testing_bus::TestWatcher;
using testing_bus::spin_until;

constexpr std::string_view kProgram = "/Applications/Brivel.app/Contents/MacOS/pathmere";

std::string print(GVariant* value) {
  if (value == nullptr) return "(none)";
  gchar* text = g_variant_print(value, FALSE);
  std::string out = text;
  g_free(text);
  return out;
}

// The demo Mac with the program at its bundle's path, started with a log on a hidden file.
class MenuBarApplication : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing_bus::on_private_bus()) GTEST_SKIP() << "needs the private session bus of dbus-run-session";
    ASSERT_NE(peer_.connection(), nullptr);
    Result<std::string> made = sim::make_demo_mac(
        mac_.root(), sim::DemoPrograms{.sim = sim::SysrootFixture::program_file(), .app = {}, .engine = {}});
    ASSERT_TRUE(made) << made.error().chain();
    // The application finds its bundle from its own executable: a hard link, else a copy.
    const fs::path program = mac_.root() / fs::path(kProgram).relative_path();
    platform::place_build_program(BRIVEL_EXECUTABLE, program);
    Result<fs::path> data = profiles::user_data_dir();
    ASSERT_TRUE(data) << data.error().chain();
    fs::create_directories(*data);
    data_ = *data;
    char log_name[] = "/tmp/brivel-menu-bar-XXXXXX";
    log_ = mkostemp(log_name, O_CLOEXEC);
    ASSERT_GE(log_, 0);
    unlink(log_name);
  }
  void TearDown() override {
    // A test that failed before its program ended leaves no program running.
    if (started_ > 0 && waitpid(started_, nullptr, WNOHANG) == 0) {
      kill(started_, SIGKILL);
      waitpid(started_, nullptr, 0);
    }
    if (log_ >= 0) close(log_);
    sim::stop_demo(mac_.root(), sim::SysrootFixture::program_file());
  }

  pid_t start(std::vector<std::string> args) {
    Result<int> started = control::start_program(kProgram, std::move(args), log_);
    EXPECT_TRUE(started) << started.error().chain();
    started_ = started ? *started : -1;
    return started_;
  }
  std::string said() const {
    std::string text(4096, '\0');
    text.resize(std::max<ssize_t>(pread(log_, text.data(), text.size(), 0), 0));
    return text;
  }
  // Waits for the exit without blocking the bus this process serves.
  int wait_exit(pid_t pid) {
    int status = -1;
    spin_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(60));
    return status;
  }

  BusPeer peer_;
  sim::SysrootFixture mac_;
  fs::path data_;
  int log_ = -1;
  pid_t started_ = -1;
};

TEST_F(MenuBarApplication, ItsItemWithTheMenuIsOnTheSessionBus) {
  TestWatcher watcher(peer_);
  const pid_t pid = start({});
  ASSERT_GT(pid, 0);

  ASSERT_TRUE(spin_until([&] { return !watcher.registered.empty(); }, std::chrono::seconds(30))) << said();
  const std::string name = watcher.registered.back().service;
  auto layout = peer_.call(name, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                           g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  const std::string menu = print(layout->value);
  EXPECT_NE(menu.find("(1, {'label': <'Открыть Brivel…'>"), std::string::npos) << menu;
  EXPECT_NE(menu.find("(3, {'type': <'separator'>"), std::string::npos) << menu;
  EXPECT_NE(menu.find("(4, {'label': <'Выйти из приложения'>"), std::string::npos) << menu;
  GVariant* tooltip = peer_.property(name, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "ToolTip");
  EXPECT_NE(print(tooltip).find("Нажмите на значок, чтобы открыть меню"), std::string::npos) << print(tooltip);
  if (tooltip) g_variant_unref(tooltip);

  kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(said().find("Значок в строке меню не показан"), std::string::npos) << said();
}

// The start asks for the permission, with the service on or off; its answer posts exactly one test
// notification, and the menu's quit item ends the application cleanly.
class TestNotificationOption : public MenuBarApplication, public ::testing::WithParamInterface<bool> {};

TEST_P(TestNotificationOption, ShowsOneNotificationThenQuitsFromTheMenu) {
  const bool service_off = GetParam();
  if (service_off) {
    const fs::path power = mac_.root() / "Library/Application Support/Brivel Routing/power.json";
    fs::create_directories(power.parent_path());
    std::ofstream(power) << "\"stopped\"";
    ASSERT_TRUE(fs::is_regular_file(power));
  }
  TestWatcher watcher(peer_);
  testing_bus::TestNotificationServer server(peer_);
  // The demo's service needs a repair; the deferral marker leaves it to the user, so no repair starts
  // and no operation holds the quit back.
  std::ofstream(data_ / "routing-authorization-deferred").close();
  const pid_t pid = start({"--test-notification"});
  ASSERT_GT(pid, 0);

  ASSERT_TRUE(spin_until([&] { return !watcher.registered.empty() && !server.notify_calls.empty(); },
                         std::chrono::seconds(30)))
      << said();
  auto clicked = peer_.call(watcher.registered.back().service, "/MenuBar", "com.canonical.dbusmenu", "Event",
                            g_variant_new("(isvu)", 4, "clicked", g_variant_new_string(""), 0u));
  const int status = wait_exit(pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << said();
  ASSERT_EQ(server.notify_calls.size(), 1u);
  EXPECT_EQ(server.notify_calls[0].summary, "Уведомления Brivel работают");
  EXPECT_EQ(server.notify_calls[0].body, "Это проверочное уведомление. VPN-подключения не изменялись.");
}

INSTANTIATE_TEST_SUITE_P(ServiceOnAndOff, TestNotificationOption, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param) {
                           return std::string(param.param ? "ServiceOff" : "ServiceRunning");
                         });

}  // namespace
}  // namespace brivel::app
