// The engine supervisor over the simulated Mac with the stand-in engine as a real process: its
// listeners on the fixed loopback ports (inside a private network namespace), its TUN routes in the
// world, the real dig through the sim's loopback-only wrapper, and the DNS guard in front of it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "control/tool_runner.h"
#include "domain_routing/dns_guard/dns_guard.h"
#include "domain_routing/dns_guard/dns_test_client.h"
#include "domain_routing/engine/engine_config.h"
#include "domain_routing/engine/engine_supervisor.h"
#include "domain_routing/engine/public_site_checker.h"
#include "domain_routing/routing_folder.h"
#include "domain_routing/service/scoped_default_routes.h"
#include "platform/network_interfaces.h"
#include "platform/test_sysroot.h"
#include "platform/tools.h"
#include "sim/fixture.h"
#include "sim/launchd.h"
#include "sim/replay.h"
#include "sim/scenarios.h"

namespace brivel::sim {
namespace {

using domain_routing::engine::EngineInputs;
using domain_routing::engine::EngineSupervisor;
using domain_routing::engine::EngineSupervisorPorts;

// dig through the simulated Mac's wrapper: "+noall +comments" shows the status line.
std::string dig(std::uint16_t port, std::string_view name, bool status = false) {
  std::vector<std::string> args{"@127.0.0.1", "-p", std::to_string(port), std::string(name), "A"};
  if (status) {
    args.insert(args.end(), {"+noall", "+comments"});
  } else {
    args.emplace_back("+short");
  }
  args.insert(args.end(), {"+time=2", "+tries=1"});
  Result<std::string> out = control::run_tool_text(tools::kDig, args);
  return out ? *out : "dig failed: " + out.error().chain();
}

bool in_fake_range(std::string_view answer) { return answer.starts_with("198.19.") && answer.size() <= 16; }

bool alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

class EngineScenario : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private network namespace";
    if (!std::filesystem::exists("/usr/bin/dig")) GTEST_SKIP() << "dig (bind9-dnsutils) is not installed";
    ASSERT_TRUE(dns_guard::testing::enter_private_network()) << std::strerror(errno);
    mac_.change([](World& world) {
      add_wifi(world);
      world.engine.answers = {{"example.com", {"93.184.215.14"}}};
    });
    const std::filesystem::path folder = mac_.root() / std::filesystem::path(domain_routing::kRoutingFolder).relative_path();
    std::filesystem::create_directories(folder);
    platform::place_build_program(BRIVEL_ENGINE_PROGRAM, folder / "sing-box");
    inputs_.gateway = std::string(kWifiGateway);
    inputs_.interface = "en0";
    inputs_.resolver = "1.1.1.1";
    inputs_.rules.corporate_zones = {"corp.lan"};
  }

  // Nothing of the engine may outlive a test: no process, no interface, no route on it.
  void TearDown() override {
    const pid_t pid = state_.child ? state_.child->pid() : -1;
    domain_routing::engine::stop_engine(state_);
    guard_.reset();
    EXPECT_FALSE(alive(pid)) << "engine " << pid << " left behind";
    for (pid_t started : started_) EXPECT_FALSE(alive(started)) << "engine " << started << " left behind";
    EXPECT_EQ(platform::network_interface_index("utun89"), 0u);
    Result<UniqueFdPair> ports = bind_fixed_ports();
    EXPECT_TRUE(ports) << "a guard or engine still holds its port";
  }

  using UniqueFdPair = std::pair<platform::UniqueFd, platform::UniqueFd>;
  // The guard's and the engine's UDP ports are free again.
  static Result<UniqueFdPair> bind_fixed_ports() {
    UniqueFdPair bound;
    for (auto [port, slot] : {std::pair{dns_guard::kGuardPort, &bound.first}, std::pair{dns_guard::kEnginePort, &bound.second}}) {
      platform::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(port);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return fail(Error::last_system());
      *slot = std::move(fd);
    }
    return bound;
  }

  Result<void> supervise() {
    Result<void> result = domain_routing::engine::supervise_engine(state_, inputs_, ports_);
    if (state_.child) started_.push_back(state_.child->pid());
    return result;
  }
  std::string engine_log() const {
    std::ifstream in(mac_.root() / std::filesystem::path(domain_routing::kRoutingFolder).relative_path() / "engine.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::size_t tun_rows() const {
    std::size_t count = 0;
    for (const Route& route : mac_.world().routes) count += route.interface == "utun89";
    return count;
  }

  SysrootFixture mac_;
  EngineSupervisor state_;
  EngineInputs inputs_;
  std::unique_ptr<dns_guard::DnsGuard> guard_;
  std::vector<pid_t> started_;
  std::vector<std::string> notices_;
  EngineSupervisorPorts ports_{[this](std::string title, std::string, std::string, settings::Outcome) {
                                 notices_.push_back(std::move(title));
                               },
                               [] {}};
};

TEST_F(EngineScenario, TheChainAnswersFakeAddressesAndSurvivesAKilledEngine) {
  Result<std::unique_ptr<dns_guard::DnsGuard>> guard = dns_guard::start_dns_guard();
  ASSERT_TRUE(guard) << guard.error().chain();
  guard_ = std::move(*guard);
  guard_->set_forwarding(true);

  Result<void> started = supervise();
  ASSERT_TRUE(started) << started.error().chain() << "\n" << engine_log();
  EXPECT_EQ(tun_rows(), 2u);  // the TUN's own address and the fake range
  const std::string routed = dig(dns_guard::kGuardPort, "www.shop.ru");
  EXPECT_TRUE(in_fake_range(routed)) << routed;
  EXPECT_EQ(dig(dns_guard::kGuardPort, "www.shop.ru"), routed);  // one address per name
  // A corporate name without a corporate DNS record: the engine refuses it, and the guard passes on
  // only clean answers, so the client sees the guard's own NXDOMAIN.
  EXPECT_NE(dig(dns_guard::kEnginePort, "intranet.corp.lan", true).find("status: REFUSED"), std::string::npos);
  EXPECT_NE(dig(dns_guard::kGuardPort, "intranet.corp.lan", true).find("status: NXDOMAIN"), std::string::npos);
  EXPECT_EQ(dig(static_cast<std::uint16_t>(domain_routing::engine::kHealthDnsPort), "example.com"), "93.184.215.14\n");

  const pid_t first = state_.child->pid();
  ::kill(first, SIGKILL);
  for (int i = 0; i < 100 && alive(first) && !state_.child->has_exited().value_or(true); ++i) ::usleep(10'000);
  ASSERT_TRUE(supervise());
  EXPECT_NE(state_.child->pid(), first);
  EXPECT_EQ(notices_, std::vector<std::string>{"Перезапущен обработчик доменных правил"});
  EXPECT_TRUE(in_fake_range(dig(dns_guard::kGuardPort, "mail.shop.ru")));
  ASSERT_TRUE(supervise());
  EXPECT_EQ(notices_.size(), 1u);
}

TEST_F(EngineScenario, StopsCleanlyAndRemovesItsRoutes) {
  ASSERT_TRUE(supervise());
  EXPECT_NE(platform::network_interface_index("utun89"), 0u);
  domain_routing::engine::stop_engine(state_);
  EXPECT_EQ(tun_rows(), 0u);
  EXPECT_NE(engine_log().find("sing-box stopped"), std::string::npos) << engine_log();
}

TEST_F(EngineScenario, EachMisbehaviourGetsItsMessageAndLeavesNoProcess) {
  const struct {
    std::string_view name;
    std::function<void(World&)> knob;
    std::string message;
  } cases[] = {
      {"dies at start", [](World& w) { w.engine.exit_after_ms = 1; }, "TUN-обработчик завершился; подробности в engine.log"},
      {"check refuses", [](World& w) { w.engine.check_failure = "decode config: boom"; }, "decode config: boom"},
      {"answers with a real address", [](World& w) { w.engine.fake_answer = "10.0.0.9"; },
       "Локальный DNS-обработчик не подтвердил виртуальный адрес"},
      // An engine older than the keys the service writes: its strict decoding refuses them.
      {"an older release", [](World& w) { w.engine.release = "1.13.2"; }, "json: unknown field \"timeout\""},
  };
  for (const auto& c : cases) {
    mac_.change([&](World& w) {
      w.engine = EngineWorld{};
      c.knob(w);
    });
    Result<void> result = supervise();
    ASSERT_FALSE(result) << c.name;
    EXPECT_NE(result.error().chain().find(c.message), std::string::npos) << c.name << ": " << result.error().chain();
    domain_routing::engine::stop_engine(state_);
    for (pid_t pid : started_) EXPECT_FALSE(alive(pid)) << c.name;
    EXPECT_EQ(tun_rows(), 0u) << c.name;
  }
  EXPECT_NE(engine_log().find("FATAL sing-box exited at start"), std::string::npos) << engine_log();
}

TEST_F(EngineScenario, AnEngineThatNeverOpensItsPortFailsAtStart) {
  Result<UniqueFdPair> taken = bind_fixed_ports();  // someone else holds 15455
  ASSERT_TRUE(taken);
  Result<void> result = supervise();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().chain(), "TUN-обработчик завершился; подробности в engine.log");
  EXPECT_NE(engine_log().find("listen udp 127.0.0.1:15455"), std::string::npos) << engine_log();
}

// A utun name is the kernel's: while another live process holds utun89 the engine cannot open it
// (the service refuses before it starts one; the engine run by hand fails by itself).
TEST_F(EngineScenario, AnEngineWhoseTunIsHeldByAnotherProcessFailsAtStart) {
  std::filesystem::create_directories(mac_.root() / "tmp");
  std::ofstream(mac_.root() / "tmp/held.json")
      << R"({"dns":{"servers":[{"type":"udp","tag":"public","server":"1.1.1.1"}]},"inbounds":[{"type":"tun",)"
      << R"("tag":"domains","interface_name":"utun89","address":["198.18.0.1/30"],"route_address":["198.19.0.0/17"]}]})";
  const std::string engine = std::string(domain_routing::kRoutingFolder) + "/sing-box";
  ASSERT_TRUE(platform::register_network_interface("utun89", ::getpid()));
  Result<control::ToolOutput> held = control::run_tool(engine, {"run", "-c", "/tmp/held.json"}, std::chrono::seconds(10));
  ASSERT_TRUE(platform::remove_network_interface("utun89"));
  ASSERT_TRUE(held) << held.error().chain();
  EXPECT_FALSE(held->success());
  EXPECT_NE(held->err.find("configure tun interface: utun89 is held by another process"), std::string::npos) << held->err;
  EXPECT_EQ(tun_rows(), 0u);
  // Once its holder is gone the name is free.
  ASSERT_TRUE(supervise());
  EXPECT_EQ(tun_rows(), 2u);
}

TEST_F(EngineScenario, AnEngineWithoutItsRouteIsRestartedOnTheNextCall) {
  mac_.change([](World& w) { w.engine.skip_tun_route = true; });
  Result<void> result = supervise();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().chain(), "Маршрут TUN-обработчика не появился");
  const pid_t waiting = state_.child->pid();
  EXPECT_TRUE(alive(waiting));  // left running; the next call restarts it
  mac_.change([](World& w) { w.engine.skip_tun_route = false; });
  ASSERT_TRUE(supervise());
  EXPECT_FALSE(alive(waiting));
  EXPECT_TRUE(notices_.empty());
}

TEST_F(EngineScenario, AnEngineThatIgnoresSigtermIsKilledAndItsTunGoesWithIt) {
  mac_.change([](World& w) { w.engine.ignore_sigterm = true; });
  ASSERT_TRUE(supervise());
  const pid_t pid = state_.child->pid();
  const auto start = std::chrono::steady_clock::now();
  domain_routing::engine::stop_engine(state_);
  EXPECT_GE(std::chrono::steady_clock::now() - start, domain_routing::engine::kStopGrace);
  EXPECT_FALSE(alive(pid));
  // As a utun vanishes with its process, the killed engine's interface and routes are gone.
  EXPECT_EQ(platform::network_interface_index("utun89"), 0u);
  mac_.change([](World& w) { w.engine.ignore_sigterm = false; });
  ASSERT_TRUE(supervise());  // the range is free again
  EXPECT_EQ(tun_rows(), 2u);
}

// A killed engine's utun closes with its descriptors, before anyone reaps it: while it is still a
// zombie its interface is already gone, and the next program of the Mac no longer shows its routes.
TEST_F(EngineScenario, AKilledEnginesTunIsGoneBeforeItIsReaped) {
  ASSERT_TRUE(supervise());
  const pid_t pid = state_.child->pid();
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);  // a zombie now
  EXPECT_EQ(platform::network_interface_index("utun89"), 0u);
  Result<control::ToolOutput> table = control::run_tool(tools::kNetstat, {"-rn", "-f", "inet"}, std::chrono::seconds(10));
  ASSERT_TRUE(table) << table.error().chain();
  EXPECT_EQ(table->out.find("utun89"), std::string::npos) << table->out;
  EXPECT_EQ(tun_rows(), 0u);
}

// An engine whose daemon was killed is left in a process group of its own: once its simulated Mac
// is gone (the world file deleted, or the test that owns the Mac ended) it ends by itself.
TEST_F(EngineScenario, AnEngineEndsOnceItsSimulatedMacIsGone) {
  const std::string owner_before = std::getenv(kOwnerVariable) ? std::getenv(kOwnerVariable) : "";
  for (const bool world_deleted : {true, false}) {
    SCOPED_TRACE(world_deleted ? "world deleted" : "owner ended");
    pid_t owner = 0;
    if (!world_deleted) {
      owner = ::fork();
      if (owner == 0) {
        ::pause();
        ::_exit(0);
      }
      ::setenv(kOwnerVariable, fmt::format("{}:{}", owner, process_start(owner).value_or(0)).c_str(), 1);
    }
    ASSERT_TRUE(supervise()) << engine_log();
    ::setenv(kOwnerVariable, owner_before.c_str(), 1);
    std::ifstream saved(world_file(mac_.root()));
    const std::string world((std::istreambuf_iterator<char>(saved)), std::istreambuf_iterator<char>());
    if (world_deleted) {
      std::filesystem::remove(world_file(mac_.root()));
    } else {
      ::kill(owner, SIGKILL);
      ::waitpid(owner, nullptr, 0);
    }
    bool ended = false;
    for (int i = 0; i < 300 && !ended; ++i) {
      ended = state_.child->has_exited().value_or(false);
      if (!ended) ::usleep(10'000);
    }
    EXPECT_TRUE(ended);
    std::ofstream(world_file(mac_.root())) << world;
    domain_routing::engine::stop_engine(state_);
  }
}

TEST_F(EngineScenario, TheScopedDefaultRouteIsJournaledBeforeItIsAdded) {
  auto scoped = [](const Route& r) { return r.destination == "default" && r.flags.find('I') != std::string::npos; };
  mac_.change([&](World& w) { std::erase_if(w.routes, scoped); });
  const std::filesystem::path journal =
      mac_.root() / std::filesystem::path(domain_routing::kRoutingFolder).relative_path() / "routes.json";

  // The kernel already holds such a route, unseen by the table read: the entry is withdrawn.
  mac_.change([](World& w) {
    w.faults = {Fault{"/sbin/route", 1, "fail", 0, "route: writing to routing socket: File exists\n", 0, ""}};
  });
  Result<void> exists = supervise();
  ASSERT_FALSE(exists);
  EXPECT_NE(exists.error().chain().find("File exists"), std::string::npos) << exists.error().chain();
  std::ifstream withdrawn(journal);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(withdrawn), {}), "[]");

  ASSERT_TRUE(supervise());
  std::ifstream kept(journal);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), R"([{"gateway":"192.168.1.1","interface":"en0"}])");
  const World world = mac_.world();
  EXPECT_EQ(std::count_if(world.routes.begin(), world.routes.end(), scoped), 1);
}

TEST_F(EngineScenario, APublicSiteCheckRecoversThroughTheRealVirtualPath) {
  Result<std::unique_ptr<dns_guard::DnsGuard>> guard = dns_guard::start_dns_guard();
  ASSERT_TRUE(guard) << guard.error().chain();
  guard_ = std::move(*guard);
  guard_->set_forwarding(true);
  ASSERT_TRUE(supervise());
  std::string fake = dig(dns_guard::kGuardPort, "ya.ru");
  ASSERT_TRUE(in_fake_range(fake)) << fake;
  fake.pop_back();
  // The site answers HTTPS at its fake address (the engine's TUN carries it) and by name.
  mac_.change([&](World& w) { w.curl_rules = {CurlRule{"https://ya.ru/", "", "", 0, "", 0}}; });

  using namespace domain_routing::engine;
  PublicSiteChecker checker{std::chrono::seconds(0), {"ru"}, 2, PublicSiteState::Failing};
  PublicSiteCheckPorts ports{[this](std::string title, std::string, std::string, settings::Outcome) {
                               notices_.push_back(std::move(title));
                             },
                             [](const std::set<std::string>&) { return true; }};
  const std::filesystem::path journal = mac_.root() / "resolvers.json";
  std::ofstream(journal) << R"(["ru"])";
  ASSERT_TRUE(check_public_zone_dns(checker, inputs_.rules, journal, std::chrono::seconds(100), ports));
  EXPECT_EQ(checker.state, PublicSiteState::Recovering);
  bool fetched_fake = false;
  for (const Call& call : mac_.world().calls_to("/usr/bin/curl")) fetched_fake |= call.args.back() == "https://ya.ru/" &&
      std::find(call.args.begin(), call.args.end(), "ya.ru:443:" + fake) != call.args.end();
  EXPECT_TRUE(fetched_fake);
  check_public_site_health(checker, std::chrono::seconds(108), ports);
  EXPECT_EQ(checker.state, PublicSiteState::Healthy);
  EXPECT_EQ(notices_, std::vector<std::string>{"Контрольный сайт снова отвечает"});
}

// The supervisor's scoped default route, killed at every program run of a start (the engine's check
// refuses, so no engine outlives the killed caller), is undone by the service's removal.
TEST(EngineCrash, AScopedDefaultRouteOfAKilledStartIsUndoneByTheRemoval) {
  SysrootFixture mac;
  mac.change([](World& w) {
    add_wifi(w);
    std::erase_if(w.routes, [](const Route& r) { return r.destination == "default" && r.flags.find('I') != std::string::npos; });
    w.engine.check_failure = "decode config: refused for the replay";
  });
  std::filesystem::create_directories(domain_routing::routing_file_on_disk("."));
  platform::place_build_program(BRIVEL_ENGINE_PROGRAM, domain_routing::routing_file_on_disk("sing-box"));
  const World start = mac.world();
  const auto operation = [] {
    EngineSupervisor state;
    EngineInputs inputs{std::string(kWifiGateway), "en0", {}, "1.1.1.1", std::nullopt};
    Result<void> result = domain_routing::engine::supervise_engine(state, inputs, {});
    return !result && result.error().chain().find("refused for the replay") != std::string::npos ? 0 : 1;
  };
  Result<std::vector<Call>> steps = record_steps(mac, start, operation);
  ASSERT_TRUE(steps) << steps.error().chain();
  ASSERT_EQ(steps->size(), 5u);  // the table, the route added, the three addresses looked up
  ASSERT_TRUE(domain_routing::service::remove_scoped_default_routes());
  for (bool after_acting : {false, true}) {
    replay_with_kills(
        mac, start, *steps, operation,
        [&](std::size_t step, const Call& call, int ended) {
          EXPECT_EQ(ended, 128 + SIGKILL) << step;
          ASSERT_TRUE(domain_routing::service::remove_scoped_default_routes()) << step;
          EXPECT_EQ(mac.world().routes, start.routes) << "killed at step " << step << " (" << call.program << ")";
          EXPECT_FALSE(std::filesystem::exists(domain_routing::routing_file_on_disk("routes.json"))) << step;
        },
        after_acting);
  }
}

}  // namespace
}  // namespace brivel::sim
