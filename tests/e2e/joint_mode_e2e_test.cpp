// The joint mode end to end: an ordinary user's application side starts the helper in the modes
// "on" and "join", which becomes root through the simulated Mac's sudo and switches a Mac with
// Wi-Fi, the AmneziaWG tunnel and its firewall, and a Cisco service that connects after a delay.
// The routing service is played by a thread that keeps its status fresh. Every failure must leave
// the Mac exactly as it was, and so must the helper's reset after the switch is killed at a step.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "config/config.h"
#include "core/product.h"
#include "network/dynamic_store.h"
#include "sim/fixture.h"
#include "sim/pf.h"
#include "sim/scenarios.h"
#include "tests/e2e/helper_fixture.h"
#include "transaction/cisco_dns.h"
#include "transaction/host_routes.h"
#include "transaction/hosts_file.h"
#include "transaction/journal_store.h"
#include "tests/e2e/e2e_support.h"

namespace brivel {
namespace {

using e2e::read_text;

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr char kProfile[] =
    R"({"vpn_service":null,"vpn_hosts":["vpn.corp.example"],"corporate_resources":["intranet.corp.example"],)"
    R"("dns_resolver":"1.1.1.1","connection_timeout_seconds":30})";
constexpr char kUserHosts[] = "##\n# Host Database\n##\n127.0.0.1\tlocalhost\n10.20.1.15 intranet.corp.example\n";
constexpr char kOnVerified[] =
    "BRIVEL_INTERNET_VERIFIED\\nСовместный режим проверен: AnyConnect подключён, корпоративные DNS и маршруты "
    "проверены, публичный HTTPS по IP и имени отвечает через Amnezia.\\nBRIVEL_SESSION=";
constexpr char kJoinVerified[] =
    "BRIVEL_INTERNET_VERIFIED\\nСовместный режим проверен: публичный HTTPS по IP и имени отвечает через Amnezia. "
    "Brivel не отключала существующую сессию Cisco.\\nBRIVEL_SESSION=";
constexpr char kOnReset[] = "\\nBRIVEL_RESET\\nИзменения Brivel сброшены";
constexpr char kJoinReset[] =
    "\\nBRIVEL_RESET\\nИзменения Brivel сброшены. Команда отключения текущего Cisco не отправлялась.";

// What a switch changes and a rollback must give back.
struct MacState {
  std::vector<sim::Route> routes;
  sim::Pf pf;
  std::string hosts;
  std::optional<plist::Value> setup_dns;
  std::string cisco_status;

  bool operator==(const MacState&) const = default;
};


void move_tunnel(sim::World& world, std::string_view to) {
  for (sim::Route& route : world.routes) {
    if (route.interface == sim::kAmneziaInterface) route.interface = std::string(to);
  }
  for (sim::NetworkInterface& interface : world.interfaces) {
    if (interface.name == sim::kAmneziaInterface) interface.name = std::string(to);
  }
}

void drop_cisco(sim::World& world) {
  world.vpn_services.at(0).status = "Disconnected";
  std::erase_if(world.routes, [](const sim::Route& route) { return route.interface == sim::kCiscoInterface; });
}

bool curl_through_tunnel(const sim::Call& call) {
  return call.program == "/usr/bin/curl" &&
         std::find(call.args.begin(), call.args.end(), "--interface") != call.args.end();
}
bool corporate_lookup(const sim::Call& call) {
  return call.program == "/usr/bin/dig" && !call.args.empty() && call.args[0] == "@10.20.0.53";
}

// The Mac before a switch: the tunnel up or not, the Cisco service connected or not.
struct Start {
  bool tunnel = true;
  bool cisco_connected = false;
  std::function<void(sim::World&)> edit;
};

class JointModeE2e : public HelperEndToEnd {
 protected:
  void SetUp() override {
    HelperEndToEnd::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    fs::create_directories(mac_.root() / "Library/Application Support/Brivel Routing");
    fs::create_directories(mac_.root() / "Library/LaunchDaemons");
    fs::create_directories(mac_.root() / "System/Library/CoreServices");
    // The routing service is installed and runs on a macOS that has it.
    std::ofstream(mac_.root() / "Library/LaunchDaemons/local.brivel.domain-routing.plist") << "installed";
    std::ofstream(mac_.root() / "System/Library/CoreServices/SystemVersion.plist")
        << plist::write_xml(plist::Value(plist::Dictionary{{"ProductVersion", "26.1"}})).value();
    status_thread_ = std::thread([this] { keep_status_fresh(); });
  }
  void TearDown() override {
    stop_.store(true);
    if (status_thread_.joinable()) status_thread_.join();
    HelperEndToEnd::TearDown();
  }

  // The routing service's part: a ready status with the direct zones active, rewritten often.
  void keep_status_fresh() {
    const fs::path folder = mac_.root() / "Library/Application Support/Brivel Routing";
    while (!stop_.load()) {
      const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
      std::ofstream(folder / "status.tmp") << fmt::format(
          R"({{"version":"{}","updated_at":{},"ready":true,"public_zones_active":true,"message":""}})", kVersion,
          now.count());
      fs::rename(folder / "status.tmp", folder / "status.json");
      std::this_thread::sleep_for(200ms);
    }
  }

  void make_mac(const Start& start) {
    mac_.change([&](sim::World& world) {
      world = sim::World{};
      world.sudo_without_password = true;
      sim::add_base_system(world);
      sim::add_wifi(world);
      if (start.tunnel) {
        sim::add_amnezia_tunnel(world);
        // The full tunnel has taken the interface's scoped default route away.
        std::erase_if(world.routes, [](const sim::Route& route) { return route.flags == "UGScIg"; });
      }
      sim::add_amnezia_firewall(world);
      if (start.cisco_connected) {
        sim::add_cisco_connected(world);
      } else {
        sim::add_cisco_disconnected(world);
        world.vpn_services.back().connect_ms = 400;
      }
      sim::add_vpn_apps(world);
      for (std::string_view url : {"https://1.1.1.1/cdn-cgi/trace", "https://one.one.one.one/cdn-cgi/trace"}) {
        world.curl_rules.push_back(sim::CurlRule{std::string(url), "", "", 0, "", 0});
      }
      for (std::string_view url : {"https://1.1.1.1/", "https://example.com/"}) {
        world.curl_rules.push_back(sim::CurlRule{std::string(url), "utun4", "", 0, "", 0});
      }
      // The engine's direct DNS for the Cisco gateway's name, the corporate DNS for the resource.
      world.dns_server_answers = {{"127.0.0.1", 15454, std::string(sim::kCiscoServer), {std::string(sim::kCiscoServerAddress)}},
                                  {"10.20.0.53", 53, "intranet.corp.example", {"10.20.1.15"}}};
      if (start.edit) start.edit(world);
    });
    ASSERT_TRUE(sim::publish_wifi_store());
    if (start.cisco_connected) {
      ASSERT_TRUE(sim::publish_cisco_store());
    }
    // A DNS override on the Cisco service that the switch removes and the rollback puts back.
    ASSERT_TRUE(network::set_store_value(
        setup_key(), plist::Value(plist::Dictionary{{"ServerAddresses", plist::Value(plist::Array{"8.8.8.8"})}})));
    std::ofstream(mac_.root() / "etc/hosts", std::ios::binary | std::ios::trunc) << kUserHosts;
    fs::create_directories(mac_.root() / "Library/Application Support");
    if (sockets_started_++ == 0) mac_.start_amnezia_socket("utun4");
    start_world_ = mac_.world();
    start_ = state();
  }

  static std::string setup_key() { return transaction::setup_dns_key(sim::kCiscoServiceId); }
  MacState state() const {
    const sim::World world = mac_.world();
    return MacState{world.routes, world.pf, read_text(mac_.root() / "etc/hosts"),
                    network::copy_store_value(setup_key()).value(), world.vpn_services.at(0).status};
  }
  bool journal_open() const {
    return fs::exists(mac_.root() / "Library/Application Support/Pathmere" / std::to_string(user_.uid()) / "state.json");
  }

  // The helper in `mode`; `when` (seen in the call log) makes `change` to the world once, meanwhile.
  std::map<std::string, std::string> run_mode(const std::string& mode,
                                              const std::function<bool(const sim::Call&)>& when = {},
                                              const std::function<void(sim::World&)>& change = {}) {
    std::atomic<bool> done{false};
    std::thread meanwhile;
    if (when) {
      meanwhile = std::thread([&] {
        while (!done.load()) {
          const sim::World world = mac_.world();
          if (std::any_of(world.calls.begin(), world.calls.end(), when)) {
            mac_.change(change);
            return;
          }
          std::this_thread::sleep_for(20ms);
        }
      });
    }
    std::map<std::string, std::string> result = run_client({mode, "--profile", kProfile});
    done.store(true);
    if (meanwhile.joinable()) meanwhile.join();
    return result;
  }

  sim::World start_world_;
  MacState start_;
  int sockets_started_ = 0;
  std::atomic<bool> stop_{false};
  std::thread status_thread_;
};

TEST_F(JointModeE2e, OnStartsCiscoAfterItsDelayAndResetPutsTheMacBack) {
  make_mac({.tunnel = true, .cisco_connected = false, .edit = {}});
  const auto result = run_mode("on");
  ASSERT_EQ(result.at("outcome"), "ok") << describe(result);
  EXPECT_NE(result.at("text").find(kOnVerified), std::string::npos) << describe(result);
  EXPECT_TRUE(result.at("text").ends_with(
      R"(BRIVEL_SESSION={"service":{"id":"3C9A7E21-5D4B-4E8F-A1C6-0B2D8F7E9A35","name":"Corp VPN"},"amnezia":"utun4","recovery_needed":false}\n)"))
      << describe(result);
  const MacState on = state();
  EXPECT_EQ(on.cisco_status, "Connected");
  EXPECT_EQ(on.setup_dns, std::nullopt);
  EXPECT_EQ(on.hosts, "##\n# Host Database\n##\n127.0.0.1\tlocalhost\n198.51.100.7\tvpn.corp.example\n");
  EXPECT_NE(on.pf, start_.pf);
  EXPECT_TRUE(journal_open());

  const auto reset = run_client({"reset"});
  EXPECT_EQ(reset.at("outcome"), "ok") << describe(reset);
  EXPECT_EQ(state(), start_);
  EXPECT_FALSE(journal_open());
}

TEST_F(JointModeE2e, JoinWithTheTunnelUpSwitchesOnAndKeepsTheUsersCisco) {
  make_mac({.tunnel = true, .cisco_connected = true, .edit = {}});
  const auto result = run_mode("join");
  ASSERT_EQ(result.at("outcome"), "ok") << describe(result);
  EXPECT_NE(result.at("text").find(kOnVerified), std::string::npos) << describe(result);
  EXPECT_TRUE(mac_.world().calls_to("/bin/launchctl").empty()) << "the connected Cisco was neither opened nor started";
}

TEST_F(JointModeE2e, JoinOpensAmneziaAndWaitsForItsTunnel) {
  make_mac({.tunnel = false, .cisco_connected = true, .edit = {}});
  const auto result = run_mode(
      "join",
      [](const sim::Call& call) {
        return call.program == "/bin/launchctl" && std::find(call.args.begin(), call.args.end(), "AmneziaVPN") != call.args.end();
      },
      [](sim::World& world) {
        sim::add_amnezia_tunnel(world);
        std::erase_if(world.routes, [](const sim::Route& route) { return route.flags == "UGScIg"; });
      });
  ASSERT_EQ(result.at("outcome"), "ok") << describe(result);
  EXPECT_NE(result.at("text").find(kJoinVerified), std::string::npos) << describe(result);
  EXPECT_EQ(state().cisco_status, "Connected");
  const sim::World world = mac_.world();
  EXPECT_NE(std::find(world.processes.begin(), world.processes.end(), sim::kAmneziaAppProcess), world.processes.end());
}

TEST_F(JointModeE2e, OnTwiceTakesTheActiveSwitchOver) {
  make_mac({.tunnel = true, .cisco_connected = false, .edit = {}});
  ASSERT_EQ(run_mode("on").at("outcome"), "ok");
  const MacState on = state();
  mac_.clear_calls();
  const auto again = run_mode("on");
  ASSERT_EQ(again.at("outcome"), "ok") << describe(again);
  EXPECT_EQ(state(), on);
  for (const sim::Call& call : mac_.world().calls_to("/sbin/route")) {
    EXPECT_NE(call.args.at(1), "delete") << "the active switch was rolled back";
  }
  EXPECT_EQ(run_client({"reset"}).at("outcome"), "ok");
  EXPECT_EQ(state(), start_);
}

// A switch being closed is another's: "join" refuses it and rolls it back, without stopping the
// user's Cisco session.
TEST_F(JointModeE2e, JoinRefusesAJournalBeingRestoredAndRollsItBack) {
  make_mac({.tunnel = false, .cisco_connected = true, .edit = {}});
  const fs::path folder = transaction::journal_dir(user_.uid()).value();
  settings::Journal journal =
      transaction::backup_hosts_first_run(folder, user_.uid(), config::parse_config_json(kProfile).value(),
                                          settings::Service{std::string(sim::kCiscoServiceId), std::string(sim::kCiscoServiceName)},
                                          std::string(sim::kWifiGateway), "en0")
          .value();
  journal.phase = settings::phase::kRestoring;
  ASSERT_TRUE(transaction::write_journal(folder, journal));
  ASSERT_TRUE(transaction::pin_server_host_route(folder, journal, "198.51.100.8"));
  const auto result = run_mode("join");
  ASSERT_EQ(result.at("outcome"), "error") << describe(result);
  EXPECT_NE(result.at("text").find("Старая сессия использует другие настройки. Сначала завершите её стандартным "
                                   "режимом" + std::string(kJoinReset)),
            std::string::npos)
      << describe(result);
  EXPECT_EQ(state(), start_);
  EXPECT_FALSE(journal_open());
}

// Another program takes over the host route the switch pinned: the rollback keeps it and the
// journal, says the reset is incomplete (no reset marker), and a later reset finishes the job.
TEST_F(JointModeE2e, AnIncompleteRollbackSaysSoAndKeepsTheJournal) {
  make_mac({.tunnel = true, .cisco_connected = false,
            .edit = [](sim::World& w) { w.dns_server_answers.back().ipv4 = {"203.0.113.99"}; }});
  const auto retarget = [](std::string_view gateway) {
    return [gateway = std::string(gateway)](sim::World& world) {
      for (sim::Route& route : world.routes) {
        if (route.destination == sim::kCiscoServerAddress) route.gateway = gateway;
      }
    };
  };
  const auto result = run_mode("on", corporate_lookup, retarget("192.168.1.77"));
  ASSERT_EQ(result.at("outcome"), "error") << describe(result);
  EXPECT_NE(result.at("text").find("Корпоративный ресурс intranet.corp.example не направлен через AnyConnect\\nСброс не "
                                   "завершён: Сброс не завершён. Журнал сохранён: Маршрут 198.51.100.7 изменён другой "
                                   "программой. Он не удалён; журнал сохранён"),
            std::string::npos)
      << describe(result);
  EXPECT_EQ(result.at("text").find("BRIVEL_RESET"), std::string::npos) << describe(result);
  EXPECT_TRUE(journal_open());

  // The other program gives the route back; the reset removes it with everything else.
  mac_.change(retarget(sim::kWifiGateway));
  const auto reset = run_client({"reset"});
  EXPECT_EQ(reset.at("outcome"), "ok") << describe(reset);
  EXPECT_EQ(state(), start_);
  EXPECT_FALSE(journal_open());
}

// The joint-mode switch worker itself, as the application would run it: the profile from the
// user's data folder, its progress reports, the helper modes it asks for and the session it saves.
class SwitchWorkerE2e : public JointModeE2e {
 protected:
  void SetUp() override {
    JointModeE2e::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const fs::path home = mac_.root() / "Users" / user_.name();
    fs::create_directories(data());
    for (const fs::path& folder : {home, home / "Library", home / "Library/Application Support", data()}) {
      ASSERT_EQ(::chown(folder.c_str(), user_.uid(), user_.gid()), 0);
    }
    std::ofstream(data() / "profile.json") << kProfile;
    ASSERT_EQ(::chown((data() / "profile.json").c_str(), user_.uid(), user_.gid()), 0);
  }
  fs::path data() const { return mac_.root() / "Users" / user_.name() / "Library/Application Support/Pathmere"; }
  std::vector<std::string> helper_modes() const {
    std::vector<std::string> modes;
    for (const sim::Call& call : mac_.world().calls_to("/usr/bin/sudo")) {
      const auto flag = std::find(call.args.begin(), call.args.end(), "--authorized-helper");
      if (flag != call.args.end() && flag + 1 != call.args.end()) modes.push_back(*(flag + 1));
    }
    return modes;
  }
  // The user's request to open AmneziaVPN waits in the simulated Mac (a user's runs are not logged).
  bool amnezia_requested() const {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(mac_.root() / ".sim/user-requests", ec)) {
      if (read_text(entry.path()) == "open\n-a\nAmneziaVPN\n") return true;
    }
    return false;
  }
  // The switch worker; once `when` holds, `change` is made to the world, meanwhile.
  std::map<std::string, std::string> run_switch(const std::vector<std::string>& args,
                                                const std::function<bool()>& when = {},
                                                const std::function<void(sim::World&)>& change = {}) {
    std::atomic<bool> done{false};
    std::thread meanwhile;
    if (when) {
      meanwhile = std::thread([&] {
        while (!done.load()) {
          if (when()) {
            mac_.change(change);
            return;
          }
          std::this_thread::sleep_for(20ms);
        }
      });
    }
    // A whole switch: two helper runs, the wait for Amnezia and the Cisco connection, on a loaded machine.
    std::map<std::string, std::string> result = run_client_verb("switch", args, {}, std::chrono::seconds(280));
    done.store(true);
    if (meanwhile.joinable()) meanwhile.join();
    return result;
  }
};

void amnezia_connects(sim::World& world) {
  sim::add_amnezia_tunnel(world);
  std::erase_if(world.routes, [](const sim::Route& route) { return route.flags == "UGScIg"; });
}

TEST_F(SwitchWorkerE2e, PreparesWaitsForAmneziaSwitchesOnThenRunsTheReset) {
  make_mac({.tunnel = false, .cisco_connected = false, .edit = {}});
  auto on = run_switch({"on"}, [&] { return amnezia_requested(); }, amnezia_connects);
  ASSERT_EQ(on["event"], "SwitchFinished ok") << describe(on);
  EXPECT_EQ(on["progress"],
            "Проверяю доменные правила… | Подготавливаю подключения… | Подключите Amnezia — продолжу автоматически | "
            "Подключаю рабочий VPN…");
  EXPECT_NE(on["text"].find(kOnVerified), std::string::npos) << describe(on);
  EXPECT_EQ(on["probe"], "0") << "a successful switch on has no probe outcome";
  EXPECT_EQ(helper_modes(), (std::vector<std::string>{"prepare", "on"}));
  // Saved before "on" with the tunnel it waited for; the controller replaces it from the helper's line.
  EXPECT_EQ(read_text(data() / "session.json"),
            "{\n  \"service\": {\n    \"id\": \"3C9A7E21-5D4B-4E8F-A1C6-0B2D8F7E9A35\",\n    \"name\": \"Corp VPN\"\n  },\n"
            "  \"amnezia\": \"utun4\",\n  \"recovery_needed\": true\n}");
  EXPECT_EQ(state().cisco_status, "Connected");

  // The way back runs the helper's reset with the probes after it. Whether the reset itself ends
  // well is the helper's own matter (its tests); its rollback's 10 s deadline is tight on a loaded
  // machine, so only the worker's part is checked here.
  mac_.clear_calls();
  auto reset = run_switch({"reset"});
  ASSERT_TRUE(reset["event"].starts_with("SwitchFinished ")) << describe(reset);
  EXPECT_EQ(reset["progress"], "Возвращаю стандартный режим…");
  EXPECT_EQ(reset["probe"], "1");
  EXPECT_EQ(helper_modes(), std::vector<std::string>{"reset"});
}

// Nothing connects: a cancel during the wait ends it with the cancellation alone; a wait that runs
// to the profile's 30 s limit says so.
TEST_F(SwitchWorkerE2e, TheWaitForAmneziaEndsOnACancelOrItsTimeLimit) {
  make_mac({.tunnel = false, .cisco_connected = false, .edit = {}});
  const std::string waiting =
      "Проверяю доменные правила… | Подготавливаю подключения… | Подключите Amnezia — продолжу автоматически";
  auto cancelled = run_switch({"on", "--cancel-after-wake", "3", "1500"});
  ASSERT_EQ(cancelled["event"], "SwitchFinished failed") << describe(cancelled);
  EXPECT_EQ(cancelled["text"], "Операция отменена");
  EXPECT_EQ(cancelled["progress"], waiting);
  EXPECT_EQ(cancelled["probe"], "1");
  EXPECT_EQ(helper_modes(), std::vector<std::string>{"prepare"});

  const auto started = std::chrono::steady_clock::now();
  auto timed_out = run_switch({"on"});
  EXPECT_GE(std::chrono::steady_clock::now() - started, 30s);
  ASSERT_EQ(timed_out["event"], "SwitchFinished failed") << describe(timed_out);
  EXPECT_EQ(timed_out["text"],
            "Ожидание Amnezia завершилось. Подключите AmneziaWG без раздельного туннелирования и повторите режим: "
            "Истекло время операции");
  EXPECT_EQ(timed_out["progress"], waiting);
}

// A failure of either mode: the text, the reset lines, and the Mac as it was (or as the failure
// itself left it: a dropped Cisco, a moved tunnel).
struct Failure {
  const char* name;
  std::string mode;
  Start start;
  std::function<bool(const sim::Call&)> when;
  std::function<void(sim::World&)> change;
  std::vector<std::string> errors;  // one of them begins the text
  std::string reset_lines;
};

void PrintTo(const Failure& failure, std::ostream* out) { *out << failure.name; }

class JointModeFailureE2e : public JointModeE2e, public ::testing::WithParamInterface<Failure> {};

TEST_P(JointModeFailureE2e, RollsBackToTheMacBefore) {
  const Failure& failure = GetParam();
  make_mac(failure.start);
  const auto result = run_mode(failure.mode, failure.when, failure.change);
  ASSERT_EQ(result.at("outcome"), "error") << describe(result);
  const std::string& text = result.at("text");
  EXPECT_TRUE(std::any_of(failure.errors.begin(), failure.errors.end(),
                          [&](const std::string& error) { return text.find(error) != std::string::npos; }))
      << describe(result);
  EXPECT_NE(text.find(failure.reset_lines), std::string::npos) << describe(result);
  EXPECT_FALSE(journal_open());

  MacState expected = start_;
  if (failure.change) {
    sim::World changed = start_world_;
    failure.change(changed);
    expected.routes = changed.routes;
    expected.cisco_status = changed.vpn_services.at(0).status;
  }
  EXPECT_EQ(state(), expected);
}

const std::string kCancelled = "Операция отменена";

INSTANTIATE_TEST_SUITE_P(
    Cases, JointModeFailureE2e,
    ::testing::Values(
        Failure{"NoCiscoService", "on", {.tunnel = true, .cisco_connected = false, .edit = [](sim::World& w) { w.vpn_services.at(0).subtype = "com.example.other"; }},
                {}, {}, {"Подключение AnyConnect не найдено"}, kOnReset},
        Failure{"CiscoFallsBackWhileConnecting", "on",
                {.tunnel = true, .cisco_connected = false, .edit =
                     [](sim::World& w) {
                       // Long enough to be seen connecting before it falls back.
                       w.vpn_services.at(0).connect_fails = true;
                       w.vpn_services.at(0).connect_ms = 1500;
                     }},
                {}, {}, {"AnyConnect отключился во время подключения"}, kOnReset},
        Failure{"CiscoOnTheTunnelsInterface", "join",
                {.tunnel = true, .cisco_connected = true, .edit = [](sim::World& w) { w.vpn_services.at(0).interface = "utun4"; }},
                {}, {}, {"Интерфейсы двух VPN совпали"}, kOnReset},
        Failure{"ResourceNotThroughCisco", "on",
                {.tunnel = true, .cisco_connected = false,
                 .edit = [](sim::World& w) { w.dns_server_answers.back().ipv4 = {"203.0.113.99"}; }},
                {}, {}, {"Корпоративный ресурс intranet.corp.example не направлен через AnyConnect"}, kOnReset},
        Failure{"CiscoDropsDuringTheChecks", "join", {.tunnel = true, .cisco_connected = true, .edit = {}},
                curl_through_tunnel, drop_cisco,
                {"AnyConnect ожидает входа или отключился во время проверки", "Существующая сессия Cisco прервалась", kCancelled},
                kOnReset},
        Failure{"TunnelMovesDuringTheSwitch", "on", {.tunnel = true, .cisco_connected = false, .edit = {}},
                corporate_lookup, [](sim::World& w) { move_tunnel(w, "utun6"); },
                {"Amnezia изменила интерфейс во время переключения", "Соединение Amnezia прервано", kCancelled}, kOnReset},
        Failure{"AmneziaCannotBeOpened", "join",
                {.tunnel = false, .cisco_connected = true, .edit = [](sim::World& w) { w.apps.clear(); }},
                {}, {}, {"Не удалось открыть AmneziaVPN. Откройте приложение и повторите совместный режим"}, kJoinReset}),
    [](const ::testing::TestParamInfo<Failure>& param) { return std::string(param.param.name); });

// Where a replay kills the helper: before a run of a program that changes the Mac or follows a
// change made in process (the hosts file, the DNS override), and after each run that changed it.
struct KillPoint {
  std::string program;
  int nth;
  bool after;
  std::string what;
};

constexpr int kReplayShares = 4;

class JointModeKillE2e : public JointModeE2e, public ::testing::WithParamInterface<int> {
 protected:
  std::vector<KillPoint> kill_points(const std::vector<sim::Call>& runs) {
    std::map<std::string, int> seen;
    std::vector<KillPoint> points;
    for (const sim::Call& call : runs) {
      const int nth = ++seen[call.program];
      const auto& a = call.args;
      const bool changes = (call.program == "/sbin/route" && a.size() > 1 && a[1] == "add") ||
                           (call.program == "/sbin/pfctl" && a.size() > 5 && a[5] == "add");
      const bool follows = call.program == "/usr/bin/dscacheutil" || call.program == "/bin/launchctl" ||
                           (call.program == "/usr/bin/dig" && corporate_lookup(call));
      if (!changes && !follows) continue;
      std::string what = call.program;
      for (const std::string& arg : a) what += " " + arg;
      points.push_back(KillPoint{call.program, nth, false, "before " + what});
      if (changes) points.push_back(KillPoint{call.program, nth, true, "after " + what});
    }
    return points;
  }
};

TEST_P(JointModeKillE2e, KilledAtEachStepTheResetRestoresTheMac) {
  make_mac({.tunnel = true, .cisco_connected = false, .edit = {}});
  const auto recorded = run_mode("on");
  ASSERT_EQ(recorded.at("outcome"), "ok") << describe(recorded);
  const std::vector<KillPoint> points = kill_points(mac_.world().calls);
  ASSERT_GT(points.size(), 10u);

  for (std::size_t i = static_cast<std::size_t>(GetParam()); i < points.size(); i += kReplayShares) {
    const KillPoint& point = points[i];
    // Back to the start, this time with the fault point.
    mac_.change([&](sim::World& world) {
      world = start_world_;
      world.faults.push_back(sim::Fault{point.program, point.nth, point.after ? "kill-after" : "kill", 1, "", 0, ""});
    });
    ASSERT_TRUE(network::set_store_value(setup_key(), start_.setup_dns));
    std::ofstream(mac_.root() / "etc/hosts", std::ios::binary | std::ios::trunc) << start_.hosts;
    fs::remove_all(mac_.root() / "Library/Application Support/Pathmere");

    const auto killed = run_mode("on");
    EXPECT_EQ(killed.at("outcome"), "error") << point.what << "\n" << describe(killed);
    mac_.change([](sim::World& world) { world.faults.clear(); });
    const auto reset = run_client({"reset"});
    EXPECT_EQ(reset.at("outcome"), "ok") << point.what << "\n" << describe(reset);
    EXPECT_EQ(state(), start_) << point.what;
    EXPECT_FALSE(journal_open()) << point.what;
  }
  std::cout << "kill points: " << points.size() << "\n";
}

INSTANTIATE_TEST_SUITE_P(Shares, JointModeKillE2e, ::testing::Range(0, kReplayShares));

}  // namespace
}  // namespace brivel
