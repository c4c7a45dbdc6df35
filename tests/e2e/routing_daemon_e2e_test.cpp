// The routing daemon's whole life on the simulated Mac, as root in a private network namespace:
// the helper's power modes install the job, the sim's launchd starts the real program as the
// daemon, the daemon follows the user's direct rules, refuses a second instance and a switched-off
// service, survives a failed update by rolling back, stops inside its exit timeout during a slow
// pass, and removes itself once the application is in the Trash.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "control/tool_runner.h"
#include "core/json.h"
#include "settings/model/routing_status.h"
#include "sim/demo.h"
#include "sim/fixture.h"
#include "sim/scenarios.h"
#include "tests/e2e/test_user.h"

namespace brivel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr char kApp[] = "/Applications/Brivel.app/Contents/MacOS/brivel";
constexpr char kLabel[] = "local.brivel.domain-routing";

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class RoutingDaemonE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the daemon and its folder are root's";
    if (::unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "no private network namespace";
    run_host({"/usr/sbin/ip", "link", "set", "lo", "up"});
    ASSERT_GE(user_.uid(), 501u);
    mac_.emplace();
    Result<std::string> made = sim::make_demo_mac(mac_->root(), {sim::SysrootFixture::program_file(),
                                                                 fs::path(BRIVEL_PROGRAM), fs::path(BRIVEL_ENGINE)});
    ASSERT_TRUE(made) << made.error().chain();
    // A plain Wi-Fi network with no VPN: the pass settles in the Direct mode.
    sim::stop_demo(mac_->root(), sim::SysrootFixture::program_file());
    mac_->change([](sim::World& w) {
      sim::World plain;
      sim::add_base_system(plain);
      sim::add_wifi(plain);
      w = plain;
    });
    data_ = mac_->root() / "Users" / user_.name() / "Library/Application Support/Pathmere";
    fs::create_directories(data_);
    fs::create_directories(folder());
    // The service was switched off: power-on installs it.
    std::ofstream(folder() / "power.json") << "\"stopped\"";
  }

  void TearDown() override {
    if (mac_) sim::stop_demo(mac_->root(), sim::SysrootFixture::program_file());
  }

  fs::path folder() const { return mac_->root() / "Library/Application Support/Brivel Routing"; }
  fs::path plist() const { return mac_->root() / "Library/LaunchDaemons/local.brivel.domain-routing.plist"; }

  control::ToolOutput brivel(const std::vector<std::string>& args) {
    Result<control::ToolOutput> ran = control::run_tool(kApp, args, std::chrono::seconds(120));
    EXPECT_TRUE(ran) << (ran ? "" : ran.error().chain());
    return ran ? *ran : control::ToolOutput{};
  }
  control::ToolOutput helper(const std::string& mode) { return brivel({"--helper", mode, std::to_string(user_.uid())}); }
  control::ToolOutput daemon() { return brivel({"--domain-routing-daemon", std::to_string(user_.uid())}); }

  std::optional<settings::Status> status() const {
    Result<settings::Status> parsed = settings::parse_routing_status(read_text(folder() / "status.json"));
    return parsed ? std::optional(*parsed) : std::nullopt;
  }
  int job_pid() const {
    for (const sim::LaunchdJob& job : mac_->world().launchd_jobs) {
      if (job.label == kLabel && !job.exited) return job.pid;
    }
    return 0;
  }
  bool lock_free() const {
    const int fd = ::open((folder() / "service.lock").c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return true;
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
  }
  static std::string exit_text(const control::ToolOutput& out) { return out.out + out.err; }

  TestUser user_;
  std::optional<sim::SysrootFixture> mac_;
  fs::path data_;
};

TEST_F(RoutingDaemonE2e, PowerCycleRulesUpdateAndSlowStop) {
  // Power on: files, plist, the job started from the routing folder and confirmed.
  control::ToolOutput on = helper("power-on");
  ASSERT_TRUE(on.success()) << exit_text(on);
  EXPECT_EQ(on.out, "VPN отключены · правила Brivel сняты\n");
  EXPECT_EQ(read_text(folder() / "enabled.json"), "true\n");
  EXPECT_EQ(read_text(folder() / "owner.json"), std::to_string(user_.uid()));
  EXPECT_FALSE(fs::exists(folder() / "power.json")) << "running";
  EXPECT_EQ(fs::status(folder() / "brivel").permissions(), fs::perms(0755));
  EXPECT_EQ(fs::status(plist()).permissions(), fs::perms(0644));
  EXPECT_FALSE(fs::exists(folder() / "pending-update"));
  const int pid = job_pid();
  ASSERT_GT(pid, 0);
  const std::string cmdline = read_text("/proc/" + std::to_string(pid) + "/cmdline");
  EXPECT_NE(cmdline.find(std::string("brivel") + '\0' + "--domain-routing-daemon" + '\0' + std::to_string(user_.uid())),
            std::string::npos);
  ASSERT_TRUE(status() && status()->ready);

  // A change in the user's folder (direct rules saved) wakes a pass through the folder watch, well
  // before the 6 s wake-up of a quiet network.
  const auto passes = [&] { return mac_->world().calls_to("/usr/sbin/scutil").size(); };
  std::this_thread::sleep_for(500ms);
  const std::size_t before_edit = passes();
  const auto edited = std::chrono::steady_clock::now();
  std::ofstream(data_ / "direct-rules.json.tmp") << R"({"zones":["example.ru"],"sites":[],"ips":[]})";
  fs::rename(data_ / "direct-rules.json.tmp", data_ / "direct-rules.json");
  ASSERT_TRUE(eventually([&] { return passes() > before_edit; }, 6s));
  EXPECT_LT(std::chrono::steady_clock::now() - edited, 1500ms);

  // A second daemon and a second installation while one runs.
  control::ToolOutput second = daemon();
  EXPECT_EQ(second.err, "Доменная маршрутизация уже запущена\n");
  EXPECT_FALSE(second.success());

  // An update whose new job never starts rolls back to the old job, which confirms again.
  mac_->change([](sim::World& w) {
    w.faults.push_back(sim::Fault{"/bin/launchctl", 6, "fail", 5, "Bootstrap failed: 5: Input/output error", 0});
  });
  control::ToolOutput update = helper("routing-install");
  EXPECT_FALSE(update.success());
  EXPECT_NE(update.err.find("Bootstrap failed"), std::string::npos) << exit_text(update);
  EXPECT_FALSE(fs::exists(folder() / "pending-update"));
  EXPECT_TRUE(fs::exists(plist()));
  ASSERT_TRUE(eventually([&] { return job_pid() > 0 && status() && status()->ready; }, 20s));
  const int after_update = job_pid();
  EXPECT_NE(after_update, pid) << "the old job was started again";

  // A slow pass (scutil waits 30 s) is cut short by the stop: power-off ends inside ExitTimeOut.
  mac_->change([](sim::World& w) { w.delays.push_back(sim::Delay{"/usr/sbin/scutil", 30000}); });
  const std::size_t runs = mac_->world().calls_to("/usr/sbin/scutil").size();
  ASSERT_TRUE(eventually([&] { return mac_->world().calls_to("/usr/sbin/scutil").size() > runs; }, 10s));
  const auto stopping = std::chrono::steady_clock::now();
  control::ToolOutput off = helper("power-off");
  const auto stop_took = std::chrono::steady_clock::now() - stopping;
  mac_->change([](sim::World& w) { w.delays.clear(); });
  ASSERT_TRUE(off.success()) << exit_text(off);
  EXPECT_LT(stop_took, 10s);
  EXPECT_EQ(off.out, "Доменная маршрутизация отключена, собственные DNS-правила удалены\n");
  EXPECT_EQ(read_text(folder() / "enabled.json"), "false\n");
  EXPECT_EQ(read_text(folder() / "power.json"), "\"stopped\"");
  EXPECT_FALSE(fs::exists(plist()));
  EXPECT_TRUE(lock_free());
  EXPECT_EQ(job_pid(), 0);
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(after_update)));
  EXPECT_EQ(status()->message, "Доменная маршрутизация остановлена");
  EXPECT_EQ(read_text(folder() / "service.log").find("signal"), std::string::npos);

  // Off again: nothing changes and nothing is printed.
  const auto enabled_time = fs::last_write_time(folder() / "enabled.json");
  control::ToolOutput again = helper("power-off");
  EXPECT_TRUE(again.success());
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(fs::last_write_time(folder() / "enabled.json"), enabled_time);

  // The daemon refuses to run while the service is off or being restored.
  for (const char* state : {"\"stopped\"", "\"restoring\""}) {
    std::ofstream(folder() / "power.json") << state;
    control::ToolOutput refused = daemon();
    EXPECT_EQ(refused.err, "Brivel выключена или ожидает завершения восстановления\n") << state;
  }
  control::ToolOutput install_while_off = helper("routing-install");
  EXPECT_EQ(install_while_off.err.find("Сначала включите Brivel"), 0u) << install_while_off.err;
}

TEST_F(RoutingDaemonE2e, ApplicationInTheTrashRemovesTheService) {
  ASSERT_TRUE(helper("power-on").success());
  ASSERT_GT(job_pid(), 0);
  const fs::path trash = mac_->root() / "Users" / user_.name() / ".Trash";
  fs::create_directories(trash);
  fs::rename(mac_->root() / "Applications/Brivel.app", trash / "Brivel.app");
  // The Part's 30 seconds in the Trash, then the removal and the job's own bootout.
  ASSERT_TRUE(eventually([&] { return !fs::exists(folder()); }, 45s)) << read_text(folder() / "service.log");
  EXPECT_FALSE(fs::exists(plist()));
  EXPECT_TRUE(eventually([&] { return job_pid() == 0; }, 15s));
  EXPECT_TRUE(mac_->world().launchd_disabled.size() == 1);
}

// The helper killed before and after each launchctl run of a power-on (the steps that change the
// job), then a power-off: the service ends off and consistent, and nothing of the install is left.
TEST_F(RoutingDaemonE2e, PowerOnKilledAtEveryJobStepIsUndoneByPowerOff) {
  for (const char* action : {"kill", "kill-after"}) {
    for (int nth = 1;; ++nth) {
      mac_->change([&](sim::World& w) {
        w.faults.clear();
        sim::Fault fault;
        fault.program = "/bin/launchctl";
        fault.nth = nth;
        fault.action = action;
        w.faults.push_back(fault);
      });
      control::ToolOutput on = helper("power-on");
      mac_->change([](sim::World& w) { w.faults.clear(); });
      const bool killed = WIFSIGNALED(on.status);
      SCOPED_TRACE(std::string(action) + " at launchctl run " + std::to_string(nth));
      control::ToolOutput off = helper("power-off");
      ASSERT_TRUE(off.success()) << exit_text(off);
      EXPECT_EQ(read_text(folder() / "power.json"), "\"stopped\"");
      EXPECT_EQ(read_text(folder() / "enabled.json"), "false\n");
      EXPECT_FALSE(fs::exists(plist()));
      EXPECT_FALSE(fs::exists(folder() / "pending-update"));
      EXPECT_EQ(job_pid(), 0);
      EXPECT_TRUE(lock_free());
      for (const auto& entry : fs::directory_iterator(folder())) {
        EXPECT_FALSE(entry.path().filename().string().starts_with(".tmp")) << entry.path();
      }
      if (!killed) {
        ASSERT_TRUE(on.success()) << exit_text(on);
        ASSERT_GT(nth, 3) << "the fault was never reached";
        break;
      }
    }
  }
}

}  // namespace
}  // namespace brivel
