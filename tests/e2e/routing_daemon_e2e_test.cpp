// The routing daemon's whole life on the simulated Mac, as root in a private network namespace:
// the helper's power modes install the job, the sim's launchd starts the real program as the
// daemon, the daemon follows the user's direct rules, refuses a second instance and a switched-off
// service, survives failed updates by rolling back, stops inside its exit timeout during a slow
// pass with the corporate DNS entry put back, removes itself once the application is in the Trash,
// and a power-off cut short at any step is finished by the next. No test leaves a process running.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "control/tool_runner.h"
#include "core/json.h"
#include "core/plist.h"
#include "platform/dynamic_store.h"
#include "platform/process_facts.h"
#include "settings/model/routing_status.h"
#include "sim/demo.h"
#include "sim/fixture.h"
#include "sim/pf.h"
#include "sim/scenarios.h"
#include "tests/e2e/test_user.h"
#include "tests/e2e/e2e_support.h"

namespace brivel {
namespace {

using e2e::eventually;
using e2e::read_text;

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr char kApp[] = "/Applications/Brivel.app/Contents/MacOS/pathmere";
constexpr char kLabel[] = "local.brivel.domain-routing";
constexpr char kDaemonProgram[] = "/Library/Application Support/Brivel Routing/brivel";
// A corporate VPN of another client on utun5 (no Cisco service says it is connected), whose DNS
// entry claims every name: the daemon finds it in the resolver list and narrows it.
constexpr char kCorporateService[] = "6F2B9C41-0D7E-4A35-B8E1-2C5D7A9F3E60";
constexpr char kCorporateDnsKey[] = "State:/Network/Service/6F2B9C41-0D7E-4A35-B8E1-2C5D7A9F3E60/DNS";



std::optional<std::string> store_value(std::string_view key) {
  Result<std::unique_ptr<platform::DynamicStore>> store = platform::open_dynamic_store("routing-daemon-e2e");
  if (!store) return std::nullopt;
  Result<std::optional<std::string>> xml = (*store)->copy_value_xml(key);
  return xml ? *xml : std::nullopt;
}

// Live processes (not zombies) started for the simulated Mac at `root`: every one of them has it as
// BRIVEL_SYSROOT in its environment (the launchd jobs are given it too). Not this test's own.
std::vector<std::string> processes_of_the_mac(const fs::path& root) {
  const std::string marker = "BRIVEL_SYSROOT=" + root.string();
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos || std::stoi(pid) == ::getpid()) continue;
    const std::string stat = read_text(entry.path() / "stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z') continue;
    std::string environment = read_text(entry.path() / "environ");
    environment.push_back('\0');
    if (environment.find(marker + '\0') == std::string::npos) continue;
    std::string command = read_text(entry.path() / "cmdline");
    std::replace(command.begin(), command.end(), '\0', ' ');
    found.push_back(pid + ": " + command);
  }
  return found;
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
    if (!mac_) return;
    // Every test ends with the service off or removed: nothing of it may be left running.
    std::vector<std::string> left;
    EXPECT_TRUE(eventually([&] { return (left = processes_of_the_mac(mac_->root())).empty(); }, 5s))
        << ::testing::PrintToString(left);
    sim::stop_demo(mac_->root(), sim::SysrootFixture::program_file());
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
  std::size_t launchctl_runs(std::string_view verb) const {
    std::size_t runs = 0;
    for (const sim::Call& call : mac_->world().calls_to("/bin/launchctl")) runs += !call.args.empty() && call.args[0] == verb;
    return runs;
  }
  bool nothing_staged() const {
    if (fs::exists(folder() / "pending-update")) return false;
    for (const auto& entry : fs::directory_iterator(folder())) {
      if (entry.path().filename().string().starts_with(".tmp")) return false;
    }
    return true;
  }

  // The AmneziaWG tunnel up with its control socket, and the corporate VPN of another client on
  // utun5 with a match-all DNS entry; the user's profile names a corporate resource, so the daemon
  // runs the engine (Together) and narrows that entry to the work zone.
  void use_tunnel_and_corporate_vpn() {
    mac_->change([](sim::World& w) {
      sim::World world;
      sim::add_base_system(world);
      sim::add_wifi(world);
      sim::add_amnezia_tunnel(world);
      sim::add_amnezia_firewall(world);
      world.routes.push_back(sim::Route{"10.20.0.0/16", "10.20.30.40", "UGSc", "utun5", ""});
      world.routes.push_back(sim::Route{"10.20.30.40", "10.20.30.40", "UH", "utun5", ""});
      world.interfaces.push_back(sim::NetworkInterface{"utun5", 1390, "10.20.30.40", "0xffffffff"});
      world.engine.answers = {{"example.com", {"93.184.215.14"}}};
      w = world;
    });
    mac_->start_amnezia_socket();
    ASSERT_TRUE(sim::publish_wifi_store());
    const std::string service(kCorporateService);
    ASSERT_TRUE(sim::put_store_value("State:/Network/Service/" + service + "/IPv4",
                                     plist::Dictionary{{"Addresses", plist::Array{"10.20.30.40"}},
                                                       {"InterfaceName", "utun5"}}));
    ASSERT_TRUE(sim::put_store_value(kCorporateDnsKey,
                                     plist::Dictionary{{"SearchDomains", plist::Array{"corp.example"}},
                                                       {"ServerAddresses", plist::Array{"10.20.0.53", "10.20.0.54"}},
                                                       {"SupplementalMatchDomains", plist::Array{"", "corp.example"}},
                                                       {"SupplementalMatchOrders", plist::Array{100000, 100000}}}));
    corporate_dns_ = store_value(kCorporateDnsKey).value_or("");
    std::ofstream(data_ / "profile.json")
        << R"({"vpn_service":null,"vpn_hosts":[],"corporate_resources":["intranet.corp.example"],)"
        << R"("dns_resolver":"1.1.1.1","connection_timeout_seconds":180})";
  }
  bool scope_applied() const {
    const std::optional<std::string> now = store_value(kCorporateDnsKey);
    return fs::exists(folder() / "dns-scope.json") && now && *now != corporate_dns_ &&
           now->find("SupplementalMatchDomainsNoSearch") != std::string::npos;
  }
  bool scope_restored() const {
    return !fs::exists(folder() / "dns-scope.json") && store_value(kCorporateDnsKey) == corporate_dns_;
  }

  TestUser user_;
  std::optional<sim::SysrootFixture> mac_;
  fs::path data_;
  std::string corporate_dns_;  // the corporate VPN's own DNS entry, as the store held it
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
    w.faults.push_back(sim::Fault{"/bin/launchctl", 6, "fail", 5, "Bootstrap failed: 5: Input/output error", 0, ""});
  });
  control::ToolOutput update = helper("routing-install");
  EXPECT_FALSE(update.success());
  EXPECT_NE(update.err.find("Bootstrap failed"), std::string::npos) << exit_text(update);
  EXPECT_FALSE(fs::exists(folder() / "pending-update"));
  EXPECT_TRUE(fs::exists(plist()));
  ASSERT_TRUE(eventually([&] { return job_pid() > 0 && status() && status()->ready; }, 20s));
  int after_update = job_pid();
  EXPECT_NE(after_update, pid) << "the old job was started again";

  // An update whose new job never confirms (its program cannot start, so it writes no status):
  // after the 45 s wait the update is rolled back and the old job, started again, confirms.
  mac_->change([](sim::World& w) { w.failures.push_back(sim::Failure{kDaemonProgram, 1, "cannot start\n"}); });
  const std::size_t bootouts = launchctl_runs("bootout");
  std::optional<control::ToolOutput> unconfirmed;
  std::thread updating([&] { unconfirmed = helper("routing-install"); });
  // The rollback's bootout is the second one: from then on the old job may start again.
  const bool rolling_back = eventually([&] { return launchctl_runs("bootout") >= bootouts + 2; }, 75s);
  mac_->change([](sim::World& w) { w.failures.clear(); });
  updating.join();
  ASSERT_TRUE(rolling_back);
  ASSERT_TRUE(unconfirmed);
  EXPECT_FALSE(unconfirmed->success());
  EXPECT_EQ(unconfirmed->err, "Служба не подтвердила запуск: Доменная маршрутизация не установлена\n");
  EXPECT_EQ(unconfirmed->out, "VPN отключены · правила Brivel сняты\n") << "the old job's confirmation";
  EXPECT_TRUE(nothing_staged());
  EXPECT_EQ(read_text(folder() / "enabled.json"), "true\n");
  ASSERT_TRUE(eventually([&] { return job_pid() > 0 && status() && status()->ready; }, 20s));
  EXPECT_NE(job_pid(), after_update);
  after_update = job_pid();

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
  // Thirty seconds in the Trash, then the removal and the job's own bootout.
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

// The corporate DNS narrowed by the daemon: a bootout while a pass waits on a slow program (scutil
// held for 30 s), with an engine that ignores SIGTERM, still puts the corporate entry back exactly,
// before the daemon exits and inside the job's ExitTimeOut (10 s); power-off then finds nothing
// left to restore.
TEST_F(RoutingDaemonE2e, BootoutDuringASlowPassRestoresTheCorporateDnsScope) {
  ASSERT_NO_FATAL_FAILURE(use_tunnel_and_corporate_vpn());
  mac_->change([](sim::World& w) { w.engine.ignore_sigterm = true; });
  control::ToolOutput on = helper("power-on");
  ASSERT_TRUE(on.success()) << exit_text(on);
  ASSERT_TRUE(eventually([&] { return scope_applied(); }, 30s)) << (status() ? status()->message : "no status");
  const int pid = job_pid();
  ASSERT_GT(pid, 0);

  mac_->change([](sim::World& w) { w.delays.push_back(sim::Delay{"/usr/sbin/scutil", 30000}); });
  const std::size_t runs = mac_->world().calls_to("/usr/sbin/scutil").size();
  ASSERT_TRUE(eventually([&] { return mac_->world().calls_to("/usr/sbin/scutil").size() > runs; }, 10s));
  const auto stopping = std::chrono::steady_clock::now();
  Result<control::ToolOutput> bootout =
      control::run_tool("/bin/launchctl", {"bootout", std::string("system/") + kLabel}, std::chrono::seconds(30));
  const auto stop_took = std::chrono::steady_clock::now() - stopping;
  mac_->change([](sim::World& w) { w.delays.clear(); });
  ASSERT_TRUE(bootout && bootout->success()) << (bootout ? exit_text(*bootout) : bootout.error().chain());
  EXPECT_LT(stop_took, 10s) << "launchd had to kill the daemon";
  EXPECT_TRUE(scope_restored()) << store_value(kCorporateDnsKey).value_or("(absent)");
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid)));
  EXPECT_TRUE(lock_free());
  // The stop's own outcome is the last word, not the pass it cancelled.
  ASSERT_TRUE(status());
  EXPECT_EQ(status()->message, "Доменная маршрутизация остановлена");
  EXPECT_FALSE(status()->ready);

  control::ToolOutput off = helper("power-off");
  ASSERT_TRUE(off.success()) << exit_text(off);
  EXPECT_TRUE(scope_restored());
  EXPECT_EQ(read_text(folder() / "power.json"), "\"stopped\"");
}

// A daemon killed outright leaves its engine running, in a process group of its own that launchd does
// not end. The daemon launchd starts again ends that engine before its first pass, so that its own
// engine gets utun89 and routing is confirmed again; power-off then leaves nothing running.
TEST_F(RoutingDaemonE2e, TheEngineOfADaemonKilledOutrightIsEndedByTheNextDaemon) {
  ASSERT_NO_FATAL_FAILURE(use_tunnel_and_corporate_vpn());
  const auto recorded_engine = [&]() -> int {
    Result<json::Value> record = json::parse(read_text(folder() / "engine-process.json"));
    const json::Value* pid = record ? record->find("pid") : nullptr;
    return pid != nullptr ? static_cast<int>(pid->as_i64().value_or(0)) : 0;
  };
  control::ToolOutput on = helper("power-on");
  ASSERT_TRUE(on.success()) << exit_text(on);
  ASSERT_TRUE(eventually([&] { return scope_applied(); }, 30s)) << (status() ? status()->message : "no status");
  const int daemon = job_pid();
  const int engine = recorded_engine();
  ASSERT_GT(daemon, 0);
  ASSERT_GT(engine, 0);
  const std::optional<std::string> engine_start = platform::process_start_identity(engine);
  ASSERT_TRUE(engine_start) << "the recorded engine is not running";

  ASSERT_EQ(::kill(daemon, SIGKILL), 0);
  // The job record keeps its "exited" mark from the kill; its pid is the restarted daemon's.
  const auto restarted = [&] {
    for (const sim::LaunchdJob& job : mac_->world().launchd_jobs) {
      if (job.label == kLabel && job.pid > 0 && job.pid != daemon) return true;
    }
    return false;
  };
  ASSERT_TRUE(eventually(restarted, 20s)) << "launchd did not restart it";
  EXPECT_TRUE(eventually([&] { return platform::process_start_identity(engine) != engine_start; }, 10s))
      << "the old engine still runs";
  ASSERT_TRUE(eventually([&] { return recorded_engine() > 0 && recorded_engine() != engine && status() && status()->ready; },
                         30s))
      << (status() ? status()->message : "no status");
  EXPECT_TRUE(scope_applied());

  control::ToolOutput off = helper("power-off");
  ASSERT_TRUE(off.success()) << exit_text(off);
  EXPECT_TRUE(scope_restored());
  EXPECT_FALSE(fs::exists(folder() / "engine-process.json"));
}

// The helper killed at each program run of a power-off (its own runs only, not the daemon's
// meanwhile), before the run acts or after, then a second power-off: the Mac ends off and
// consistent, with the corporate DNS entry as the VPN client left it. The two kinds of kill are two
// tests, so they run side by side.
class PowerOffKilledAtEveryStep : public RoutingDaemonE2e {
 protected:
  void replay(const char* action) {
    ASSERT_NO_FATAL_FAILURE(use_tunnel_and_corporate_vpn());
    for (int nth = 1;; ++nth) {
      SCOPED_TRACE(std::string(action) + " at the power-off's program run " + std::to_string(nth));
      control::ToolOutput on = helper("power-on");
      ASSERT_TRUE(on.success()) << exit_text(on);
      ASSERT_TRUE(eventually([&] { return scope_applied(); }, 30s)) << (status() ? status()->message : "no status");
      const int pid = job_pid();
      mac_->change([&](sim::World& w) {
        sim::Fault fault;
        fault.nth = nth;
        fault.action = action;
        fault.caller = "power-off";
        w.faults = {fault};
      });
      control::ToolOutput off = helper("power-off");
      mac_->change([](sim::World& w) { w.faults.clear(); });
      const bool killed = WIFSIGNALED(off.status);
      control::ToolOutput again = helper("power-off");
      ASSERT_TRUE(again.success()) << exit_text(again);
      EXPECT_EQ(read_text(folder() / "power.json"), "\"stopped\"");
      EXPECT_EQ(read_text(folder() / "enabled.json"), "false\n");
      EXPECT_FALSE(fs::exists(plist()));
      EXPECT_EQ(job_pid(), 0);
      EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid)));
      EXPECT_TRUE(lock_free());
      EXPECT_TRUE(nothing_staged());
      EXPECT_TRUE(scope_restored()) << store_value(kCorporateDnsKey).value_or("(absent)");
      if (!killed) {
        ASSERT_TRUE(off.success()) << exit_text(off);
        ASSERT_GT(nth, 3) << "the fault was never reached";
        return;
      }
    }
  }
};

TEST_F(PowerOffKilledAtEveryStep, BeforeTheRunActs) { replay("kill"); }
TEST_F(PowerOffKilledAtEveryStep, AfterTheRunActed) { replay("kill-after"); }

}  // namespace
}  // namespace brivel
