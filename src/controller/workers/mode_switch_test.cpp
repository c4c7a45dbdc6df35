// The joint-mode switch worker's own checks over the simulated Mac, before any helper run, and
// the connection check worker: the events each posts, read back from a capturing channel.
#include "controller/workers/mode_switch.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <thread>

#include "core/product.h"
#include "domain_routing/routing_folder.h"
#include "platform/user_database.h"
#include "profiles/profile_store.h"
#include "session/session_file.h"
#include "settings/model/routing_status.h"
#include "sim/fixture.h"
#include "sim/replay.h"
#include "sim/scenarios.h"
#include "controller/workers/capturing_channel.h"
#include "controller/workers/operation_workers.h"

namespace brivel::controller::workers {
namespace {

namespace fs = std::filesystem;

// Gives each test a simulated Mac with the demo world, in which a worker runs for real on its own
// thread. Tests shape the world and the profile first, then run the worker, and read events and
// recorded program calls once it has been joined.
class SwitchWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim::make_demo_world(mac_.root()));
    ::setenv("HOME", "/nonexistent", 1);  // only has to be set: the home is the simulated Mac's
  }
  void TearDown() override { ::unsetenv("HOME"); }
  void write_profile(std::string_view json) {
    // An existing folder is accepted, and opening the stream truncates the file, so a later call
    // replaces the earlier profile.
    const fs::path file = profiles::user_data_dir().value() / "profile.json";
    fs::create_directories(file.parent_path());
    std::ofstream(file) << json;
  }
  event::SwitchFinished run_switch(CapturingChannel& channel) {
    // Joining before the drain makes the read complete: nothing is posted any more. The generation
    // 21 is arbitrary; the profile test expects it back in the result.
    std::thread(run_mode_switch, *channel.handle, std::make_shared<control::CancelToken>(), 21, false, SwitchTiming{})
        .join();
    std::vector<ControllerEvent> events = channel.drain();
    EXPECT_FALSE(events.empty());
    if (events.empty()) return {};
    EXPECT_TRUE(std::holds_alternative<event::SwitchFinished>(events.back()));
    return std::get<event::SwitchFinished>(events.back());
  }

  sim::SysrootFixture mac_;
};

// The cases fail at different checks, yet all must end the same way: one failed result that starts
// with the right message, and no call to sudo.
TEST_F(SwitchWorkerTest, ProfileFailuresEndTheSwitchBeforeAnyHelperRun) {
  const struct {
    std::string profile;
    std::string text;
    // Empties the world's VPN services for this case. The change stays for the case after it,
    // which is not affected, as its JSON fails to load before any service is looked up.
    bool no_cisco = false;
  } cases[] = {
      {R"({"vpn_service":null,"vpn_hosts":[],"corporate_resources":[],"dns_resolver":"1.1.1.1","connection_timeout_seconds":180})",
       "Настройте профиль: добавьте VPN-сервер подключения Cisco"},
      {R"({"vpn_service":"Other VPN","vpn_hosts":["vpn.corp.example"],"corporate_resources":[],"dns_resolver":"1.1.1.1","connection_timeout_seconds":180})",
       "Подключение Cisco из профиля не найдено. Проверьте его имя или UUID в настройках"},
      {R"({"vpn_service":null,"vpn_hosts":["vpn.corp.example"],"corporate_resources":[],"dns_resolver":"1.1.1.1","connection_timeout_seconds":180})",
       "Подключение AnyConnect не найдено. Добавьте профиль в клиенте Cisco и выберите режим снова", true},
      {"{not json", "Проверьте профиль Brivel: "},
  };
  for (const auto& c : cases) {
    write_profile(c.profile);
    if (c.no_cisco) mac_.change([](sim::World& w) { w.vpn_services.clear(); });
    mac_.clear_calls();
    CapturingChannel channel(100);
    event::SwitchFinished finished = run_switch(channel);
    EXPECT_TRUE(finished.result.failed) << c.profile;
    // A prefix, since the message for the unreadable profile goes on with the cause after the
    // colon.
    EXPECT_TRUE(finished.result.text.starts_with(c.text)) << finished.result.text;
    EXPECT_EQ(finished.generation, 21u);
    EXPECT_TRUE(finished.connectivity.has_value()) << "a failed switch carries a probe outcome";
    // The one wake-up is the SwitchFinished itself.
    EXPECT_EQ(channel.proxy->wakes(), 1) << "no progress before the profile holds";
    EXPECT_TRUE(mac_.world().calls_to("/usr/bin/sudo").empty());
  }
}

// A valid profile and a listed Cisco service get the switch as far as the version check. One
// wake-up and no sudo call show that it stopped before the progress report on domain rules.
TEST_F(SwitchWorkerTest, OlderMacosStopsAfterTheCiscoChecks) {
  write_profile(
      R"({"vpn_service":null,"vpn_hosts":["vpn.corp.example"],"corporate_resources":[],"dns_resolver":"1.1.1.1","connection_timeout_seconds":180})");
  CapturingChannel channel(100);
  event::SwitchFinished finished = run_switch(channel);
  // This world carries no system version: it counts as older than 26.
  EXPECT_TRUE(finished.result.failed);
  EXPECT_EQ(finished.result.text, "Для совместного режима с доменными правилами требуется macOS 26 или новее");
  EXPECT_EQ(channel.proxy->wakes(), 1);
  EXPECT_TRUE(mac_.world().calls_to("/usr/bin/sudo").empty());
}

// A router change under the probes voids the check's report, the probe part still going with it; a
// check cut short by its limits on a slow Mac is no change.
TEST_F(SwitchWorkerTest, ConnectionCheckPostsOneResultWithItsProbe) {
  const std::string other_router = "192.168.1.254";
  const struct {
    const char* name;
    bool router_changes;
    // Delay of each simulated /sbin/route run in milliseconds; zero adds none.
    int route_ms = 0;
  } cases[] = {{"steady network", false},
               {"router changed during the probes", true},
               {"routes read slower than the check's limit per program", false, 1200}};
  for (const auto& c : cases) {
    // Rebuilt for each case, so that the changed router and the delay of one do not carry over
    // into the next.
    ASSERT_TRUE(sim::make_demo_world(mac_.root()));
    if (c.route_ms > 0) mac_.change([&](sim::World& w) { w.delays.push_back({"/sbin/route", c.route_ms}); });
    std::optional<sim::ChangeAtCall> change;
    if (c.router_changes) {
      // Changes the default route's gateway at the first curl call, that is, once the probes are
      // under way, so the network read at the start no longer matches the one read afterwards.
      change.emplace(mac_, "/usr/bin/curl", 1, [&](sim::SysrootFixture& mac) {
        mac.change([&](sim::World& w) {
          for (sim::Route& route : w.routes) {
            if (route.destination == "default") route.gateway = other_router;
          }
        });
      });
    }
    CapturingChannel channel(100);
    std::thread(run_connection_check, *channel.handle, std::make_shared<control::CancelToken>(), 33).join();
    if (change) {
      // Shows that the trigger did fire, so a failure below is about the check and not about a
      // curl call that never came.
      EXPECT_TRUE(change->happened()) << c.name;
      change.reset();
    }
    std::vector<ControllerEvent> events = channel.drain();
    ASSERT_EQ(events.size(), 1u) << c.name;
    const auto& result = std::get<event::CheckResult>(events[0]);
    EXPECT_EQ(result.generation, 33u);
    ASSERT_TRUE(result.probe.has_value()) << c.name;
    // The report is either a text or a full report; a null pointer here means the full report,
    // which the comparisons below treat as an empty string.
    const auto* text = std::get_if<std::string>(&result.report);
    if (c.router_changes) {
      EXPECT_EQ(text ? *text : "", kNetworkChangedDuringCheck) << c.name;
      EXPECT_FALSE(result.probe->connectivity.network_stable);
      // The lines of the network the probes started on.
      EXPECT_NE(result.probe->route_lines.find(sim::kWifiGateway), std::string::npos) << result.probe->route_lines;
    } else {
      // The check's 5 s deadline is real: under load the report may be cut short, so it is not fixed.
      EXPECT_NE(text ? *text : "", kNetworkChangedDuringCheck);
      EXPECT_TRUE(result.probe->connectivity.network_stable);
    }
  }
}

constexpr char kProfile[] =
    R"({"vpn_service":null,"vpn_hosts":["vpn.corp.example"],"corporate_resources":[],"dns_resolver":"1.1.1.1","connection_timeout_seconds":180})";
// Start of the message when the administrator dialog is refused; the cause follows it, ending in
// "User canceled. (-128)".
constexpr char kRefused[] = "Запрос администратора (exit status: 1): ";

std::string version_plist(std::string_view product_version) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n\t<key>ProductVersion</key>\n\t<string>" +
         std::string(product_version) + "</string>\n</dict>\n</plist>\n";
}

// The worker past the system-version check, on a Mac whose administrator refuses every helper run:
// which helper mode it asks for, the progress it posts and the session record it leaves.
class SwitchStepsTest : public SwitchWorkerTest {
 protected:
  // Adds to the base world a valid profile, a version that passes and a dialog that refuses. A
  // switch that gets past its checks therefore ends at its first helper call, which reveals the
  // way it chose.
  void SetUp() override {
    SwitchWorkerTest::SetUp();
    write_profile(kProfile);
    set_version_file(version_plist("26.1"));
    mac_.change([](sim::World& w) { w.dialog_cancelled = true; });
  }
  fs::path version_file() const { return mac_.root() / "System/Library/CoreServices/SystemVersion.plist"; }
  void set_version_file(std::string_view bytes) {
    // Whatever stands at the path is removed first, so a symbolic link there would be replaced and
    // not written through.
    fs::remove(version_file());
    fs::create_directories(version_file().parent_path());
    std::ofstream(version_file(), std::ios::binary) << bytes;
  }
  // The routing service enabled and confirmed by a daemon of `version`; the status is stamped in the
  // future, so it counts as a confirmation written after any start.
  void routing_ready(std::string_view version) {
    fs::create_directories(mac_.root() / "Library/LaunchDaemons");
    std::ofstream(mac_.root() / "Library/LaunchDaemons/local.brivel.domain-routing.plist") << "<plist/>";
    // The version is what the cases vary: with kVersion the switch skips "routing-install", with
    // "0.0.1" it asks for it although the status says ready.
    settings::Status status;
    status.version = std::string(version);
    status.updated_at = static_cast<std::uint64_t>(std::time(nullptr)) + 3600;
    status.ready = true;
    status.public_zones_active = true;
    fs::create_directories(domain_routing::routing_file_on_disk("status.json").parent_path());
    std::ofstream(domain_routing::routing_file_on_disk("status.json")) << settings::serialize_routing_status(status);
    std::ofstream(domain_routing::routing_file_on_disk("enabled.json")) << "true\n";
  }
  // Wi-Fi, the Cisco service connected or not, and the AmneziaWG tunnel or not.
  void make_mac(bool tunnel, bool cisco_connected) {
    mac_.change([&](sim::World& w) {
      // Builds a fresh world and assigns it over the old one, so nothing of an earlier case
      // remains in it. That also drops the refusing dialog from SetUp, which is why it is set
      // again here.
      sim::World world;
      world.dialog_cancelled = true;
      sim::add_base_system(world);
      sim::add_wifi(world);
      if (tunnel) sim::add_amnezia_tunnel(world);
      if (cisco_connected) {
        sim::add_cisco_connected(world);
      } else {
        sim::add_cisco_disconnected(world);
      }
      w = world;
    });
  }
  // The helper modes asked of sudo, in order.
  std::vector<std::string> helper_modes() const {
    std::vector<std::string> modes;
    for (const sim::Call& call : mac_.world().calls_to("/usr/bin/sudo")) {
      // The mode is the argument right after the flag, so "--authorized-helper" followed by "join"
      // gives "join". A sudo call without the flag, or with nothing after it, gives "?" and so
      // fails the comparison instead of vanishing.
      const auto flag = std::find(call.args.begin(), call.args.end(), "--authorized-helper");
      modes.push_back(flag != call.args.end() && flag + 1 != call.args.end() ? *(flag + 1) : "?");
    }
    return modes;
  }
  struct Run {
    std::vector<std::string> titles;
    event::SwitchFinished finished;
  };
  Run run(bool reset = false, bool cancelled = false) {
    // Forgets earlier calls, so helper_modes afterwards speaks of this run alone.
    mac_.clear_calls();
    CapturingChannel channel(100);
    auto cancel = std::make_shared<control::CancelToken>();
    // Set before the thread starts, so the flag is there at the first check and the outcome does
    // not depend on timing.
    if (cancelled) cancel->cancel();
    std::thread(run_mode_switch, *channel.handle, cancel, 8, reset, SwitchTiming{}).join();
    Run out;
    for (ControllerEvent& event : channel.drain()) {
      if (auto* progress = std::get_if<event::SwitchProgress>(&event)) {
        EXPECT_EQ(progress->generation, 8u);
        EXPECT_EQ(progress->report.outcome, settings::Outcome::Running);
        out.titles.push_back(progress->report.title);
      } else if (auto* finished = std::get_if<event::SwitchFinished>(&event)) {
        out.finished = std::move(*finished);
      } else {
        ADD_FAILURE() << "unexpected event " << describe(event);
      }
    }
    // One wake-up per progress report plus one for the result. Two titles need three; a second
    // SwitchFinished would overwrite the first in `out` and show only as a fourth.
    EXPECT_EQ(static_cast<std::size_t>(channel.proxy->wakes()), out.titles.size() + 1);
    return out;
  }

  static constexpr char kChecking[] = "Проверяю доменные правила…";
};

TEST_F(SwitchStepsTest, OnlyMacos26OrNewerPassesTheVersionCheck) {
  // A 26.1 file made more than 2 MiB long by spaces before the dictionary; it has to be turned
  // down although the number itself would pass.
  std::string huge = version_plist("26.1");
  huge.insert(huge.find("<dict>"), std::string(2 * 1024 * 1024, ' '));
  const struct {
    const char* name;
    std::string bytes;
    bool passes;
  } cases[] = {
      {"26.1", version_plist("26.1"), true},
      {"99", version_plist("99"), true},
      {"25.9", version_plist("25.9"), false},
      {"10.a", version_plist("10.a"), false},
      {"a trailing letter in the major number", version_plist("26a.1"), false},
      {"a leading dot", version_plist(".26"), false},
      {"more digits than 64 bits hold", version_plist("184467440737095516160"), false},
      {"not UTF-8 in the number", version_plist("2\xff.1"), false},
      {"a number, not a string",
       "<plist version=\"1.0\"><dict><key>ProductVersion</key><integer>26</integer></dict></plist>", false},
      {"not a property list", "ProductVersion = 26.1\n", false},
      {"2 MiB of white space around 26.1", huge, false},
  };
  for (const auto& c : cases) {
    set_version_file(c.bytes);
    const Run r = run();
    EXPECT_TRUE(r.finished.result.failed) << c.name;
    // Passing shows by what comes next: routing is not installed, so the switch posts the report
    // on domain rules, asks for "routing-install" and is refused.
    if (c.passes) {
      EXPECT_EQ(r.titles, std::vector<std::string>{kChecking}) << c.name;
      // rfind with position 0 can match only at the start, so a result of 0 is a prefix test.
      EXPECT_EQ(r.finished.result.text.rfind(std::string("Не удалось включить доменные правила: ") + kRefused, 0), 0u)
          << c.name << ": " << r.finished.result.text;
    } else {
      EXPECT_TRUE(r.titles.empty()) << c.name;
      EXPECT_EQ(r.finished.result.text, "Для совместного режима с доменными правилами требуется macOS 26 или новее")
          << c.name;
      EXPECT_TRUE(helper_modes().empty()) << c.name;
    }
  }
}

TEST_F(SwitchStepsTest, AVersionFileThatIsNoRegularFileCountsAsOlderWithoutBlocking) {
  fs::remove(version_file());
  // Opening a FIFO for reading normally waits for a writer, and none comes here; a plain blocking
  // open would hang the test.
  ASSERT_EQ(::mkfifo(version_file().c_str(), 0644), 0);
  EXPECT_EQ(run().finished.result.text, "Для совместного режима с доменными правилами требуется macOS 26 или новее");
  fs::remove(version_file());
  // Endless zeros: a read to the end of the file would never finish.
  fs::create_symlink("/dev/zero", version_file());
  EXPECT_EQ(run().finished.result.text, "Для совместного режима с доменными правилами требуется macOS 26 или новее");
}

// Walks the branches of switch_on. With the dialog refused, the single helper mode asked for names
// the branch, and the session record shows what was saved before that request.
TEST_F(SwitchStepsTest, EachStartingPointRunsItsHelperModeAfterSavingTheSession) {
  const settings::Service cisco{std::string(sim::kCiscoServiceId), std::string(sim::kCiscoServiceName)};
  const struct {
    const char* name;
    std::string routing_version;  // empty: not installed
    bool tunnel;
    bool cisco_connected;
    std::vector<std::string> modes;
    std::vector<std::string> titles;
    std::string text_start;
    // Expected record after the refusal: "on" saves the interface name, "join" saves an empty one
    // as no tunnel is up, and the other modes save none.
    std::optional<settings::Session> session;
  } cases[] = {
      {"routing not installed", "", true, true, {"routing-install"}, {kChecking},
       std::string("Не удалось включить доменные правила: ") + kRefused, std::nullopt},
      {"routing of another version", "0.0.1", true, true, {"routing-install"}, {kChecking},
       std::string("Не удалось включить доменные правила: ") + kRefused, std::nullopt},
      {"tunnel up: straight to on", std::string(kVersion), true, false, {"on"},
       {kChecking, "Подключаю рабочий VPN…"}, kRefused, settings::Session{cisco, "utun4", true}},
      {"Cisco connected, no tunnel: join", std::string(kVersion), false, true, {"join"},
       {kChecking, "Подключаю Amnezia к работающему Cisco…"}, kRefused, settings::Session{cisco, "", true}},
      {"Cisco disconnected, no tunnel: prepare", std::string(kVersion), false, false, {"prepare"},
       {kChecking, "Подготавливаю подключения…"}, kRefused, std::nullopt},
  };
  for (const auto& c : cases) {
    // Undoes the previous case: session record, routing files and launchd file. Otherwise a record
    // or a confirmed routing service left from before could decide this case.
    ASSERT_TRUE(session::remove_session());
    fs::remove_all(domain_routing::routing_file_on_disk("status.json").parent_path());
    fs::remove(mac_.root() / "Library/LaunchDaemons/local.brivel.domain-routing.plist");
    if (!c.routing_version.empty()) routing_ready(c.routing_version);
    make_mac(c.tunnel, c.cisco_connected);
    const Run r = run();
    EXPECT_EQ(helper_modes(), c.modes) << c.name;
    EXPECT_EQ(r.titles, c.titles) << c.name;
    EXPECT_TRUE(r.finished.result.failed) << c.name;
    EXPECT_EQ(r.finished.result.text.rfind(c.text_start, 0), 0u) << c.name << ": " << r.finished.result.text;
    EXPECT_TRUE(r.finished.result.text.ends_with("User canceled. (-128)")) << c.name << ": " << r.finished.result.text;
    EXPECT_TRUE(r.finished.connectivity.has_value()) << c.name;
    Result<std::optional<settings::Session>> saved = session::read_session();
    ASSERT_TRUE(saved) << c.name;
    EXPECT_EQ(*saved, c.session) << c.name;
    // A Cisco state that cannot be read counts as not connected: the same Mac as "join" prepares.
    if (c.modes == std::vector<std::string>{"join"}) {
      const std::vector<sim::Call> scutil = mac_.world().calls_to("/usr/sbin/scutil");
      const auto status = std::find_if(scutil.begin(), scutil.end(), [](const sim::Call& call) {
        return call.args.size() == 3 && call.args[1] == "status";
      });
      ASSERT_NE(status, scutil.end());
      // Position of the status call among the scutil calls, counted from 1: an index of 2 gives 3.
      // The second run starts from the same Mac, so its calls match up to there and the fault
      // strikes the same query.
      const int nth = static_cast<int>(status - scutil.begin()) + 1;
      mac_.change([&](sim::World& w) {
        w.faults.push_back(sim::Fault{"/usr/sbin/scutil", nth, "fail", 1, "scutil: no such service\n", 0, ""});
      });
      // The "join" run above saved a session; it is removed so that both runs start alike.
      ASSERT_TRUE(session::remove_session());
      const Run unreadable = run();
      mac_.change([](sim::World& w) { w.faults.clear(); });
      EXPECT_EQ(helper_modes(), std::vector<std::string>{"prepare"});
      EXPECT_EQ(unreadable.titles, (std::vector<std::string>{kChecking, "Подготавливаю подключения…"}));
    }
  }
}

TEST_F(SwitchStepsTest, AResetRunsOnlyTheResetAndAlwaysProbes) {
  // No "routing-install" appears although routing is not installed here: a reset goes past the
  // checks of a switch on.
  const Run r = run(true);
  EXPECT_EQ(helper_modes(), std::vector<std::string>{"reset"});
  EXPECT_EQ(r.titles, std::vector<std::string>{"Возвращаю стандартный режим…"});
  EXPECT_EQ(r.finished.result.text.rfind(kRefused, 0), 0u) << r.finished.result.text;
  EXPECT_TRUE(r.finished.connectivity.has_value());
  // A reset ignores the switch's flag: it cannot be cancelled before its helper runs.
  const Run cancelled = run(true, true);
  // The title is posted after the cancellation check in run_switch_helper, so seeing it proves
  // that the set flag did not stop the reset there.
  EXPECT_EQ(cancelled.titles, std::vector<std::string>{"Возвращаю стандартный режим…"});
}

TEST_F(SwitchStepsTest, ACancelledSwitchRunsNoHelper) {
  // With routing confirmed, "routing-install" would be skipped, so the empty list below covers the
  // later helper modes as well.
  routing_ready(kVersion);
  const Run r = run(false, true);
  EXPECT_TRUE(helper_modes().empty());
  EXPECT_TRUE(r.finished.result.failed);
  EXPECT_EQ(r.finished.result.text, "Операция отменена");
  Result<std::optional<settings::Session>> saved = session::read_session();
  ASSERT_TRUE(saved);
  EXPECT_FALSE(saved->has_value());
}

}  // namespace
}  // namespace brivel::controller::workers
