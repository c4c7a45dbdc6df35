// Crashes in the middle of the service's changes. The Cisco gateway preparation killed at every
// program run it makes, right after the run acts: the switch journal's recovery (what the next pass
// or the helper runs) must put routes, pf tables and "/etc/hosts" back exactly as they were. A whole
// tunnel-mode pass killed at each run that changes the Mac: the passes of the restarted daemon must
// leave the Mac exactly as clean passes do.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "domain_routing/dns_guard/dns_test_client.h"
#include "domain_routing/engine/engine_process_record.h"
#include "domain_routing/pass/cisco_gateways.h"
#include "domain_routing/pass/evaluation_pass.h"
#include "domain_routing/pass/tunnel_mac_test_support.h"
#include "platform/system_path.h"
#include "sim/fixture.h"
#include "sim/pf.h"
#include "sim/replay.h"
#include "sim/scenarios.h"
#include "transaction/rollback.h"

namespace brivel::domain_routing::pass {
namespace {

std::string etc_hosts() {
  std::ifstream in(platform::system_path(std::filesystem::path("/etc/hosts")), std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(PassCrashTest, GatewayPreparationIsUndoneAfterAKillAtAnyStep) {
  sim::SysrootFixture mac;
  mac.change([](sim::World& w) {
    sim::add_base_system(w);
    sim::add_wifi(w);
    sim::add_amnezia_tunnel(w);
    sim::add_amnezia_firewall(w);
    sim::add_cisco_connected(w);
    w.vpn_services.back().remote_address = std::string(sim::kCiscoServerAddress);
    std::erase_if(w.routes, [](const sim::Route& r) { return r.destination == sim::kCiscoServerAddress; });
  });
  ASSERT_TRUE(sim::publish_wifi_store());
  ASSERT_TRUE(sim::publish_cisco_store());
  std::filesystem::create_directories(platform::system_path(std::filesystem::path("/Library/Application Support")));
  const std::string hosts_before = etc_hosts();

  Result<std::optional<CorporateDns>> corporate = read_cisco_state(std::nullopt, std::nullopt);
  ASSERT_TRUE(corporate && *corporate);
  const auto operation = [&corporate] {
    GatewayInputs in;
    in.uid = ::getuid();
    in.gateway = std::string(sim::kWifiGateway);
    in.interface = "en0";
    in.profile = config::default_config();
    in.corporate = **corporate;
    in.amnezia_interface = std::string(sim::kAmneziaInterface);
    in.amnezia_servers = {std::string(sim::kAmneziaEndpoint)};
    LoginTracker tracker;
    Result<void> prepared = prepare_cisco_gateways(in, tracker);
    if (!prepared) std::fprintf(stderr, "%s\n", prepared.error().chain().c_str());
    return prepared ? 0 : 1;
  };
  const sim::World start = mac.world();
  Result<std::vector<sim::Call>> steps = sim::record_steps(mac, start, operation);
  ASSERT_TRUE(steps) << steps.error().chain();
  // The run pinned the gateway and admitted it and the corporate DNS servers in pf.
  std::size_t pinned = 0;
  for (const sim::Route& route : mac.world().routes) pinned += route.destination == sim::kCiscoServerAddress;
  EXPECT_EQ(pinned, 1u);
  ASSERT_TRUE(transaction::recover_switch_journal(::getuid()));
  EXPECT_EQ(mac.world().routes, start.routes);

  // Killed after each run acted: the change is made and journaled, and nothing later ran.
  {
    const bool after_acting = true;
    sim::replay_with_kills(
        mac, start, *steps, operation,
        [&](std::size_t step, const sim::Call& call, int ended) {
          EXPECT_EQ(ended, 128 + SIGKILL) << step << " " << call.program;
          Result<void> recovered = transaction::recover_switch_journal(::getuid());
          ASSERT_TRUE(recovered) << "killed at step " << step << " (" << call.program << "): "
                                 << recovered.error().chain();
          const sim::World now = mac.world();
          EXPECT_EQ(now.routes, start.routes) << "killed at step " << step << " (" << call.program << ")";
          EXPECT_EQ(now.pf, start.pf) << "killed at step " << step << " (" << call.program << ")";
          EXPECT_EQ(etc_hosts(), hosts_before) << "killed at step " << step;
        },
        after_acting);
  }
}

bool has_arg(const sim::Call& call, std::string_view word) {
  return std::find(call.args.begin(), call.args.end(), word) != call.args.end();
}

// Runs that change the Mac: routes, pf tables and the DNS cache. The cache flush is one step of two
// runs (dscacheutil, then killall -HUP) whose journal mark changes only after both, so a kill after
// the second leaves what a kill after the first does; only the first is replayed.
bool changes_the_mac(const sim::Call& call) {
  if (call.program == "/sbin/route") return has_arg(call, "add") || has_arg(call, "delete") || has_arg(call, "change");
  if (call.program == "/sbin/pfctl") return has_arg(call, "-T") && (has_arg(call, "add") || has_arg(call, "delete"));
  return call.program == "/usr/bin/dscacheutil" && has_arg(call, "-flushcache");
}

// Runs whose change is journaled before it is made: killed before acting, the journal names a
// change that never happened, which a kill after any other run cannot show.
bool journaled_before(const sim::Call& call) {
  return (call.program == "/sbin/route" || call.program == "/sbin/pfctl") && has_arg(call, "add");
}

// What the restarted daemon does before its first pass: it ends the engine its killed predecessor
// left running (in a process group of its own, it outlives the daemon and keeps utun89). This test is
// the subreaper of the killed child, so it reaps what ended, as launchd would.
void restart_daemon() {
  Result<void> ended = engine::stop_previous_engine();
  EXPECT_TRUE(ended) << ended.error().chain();
  // The fake program that killed the daemon ends by itself; whatever else still runs was left behind.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  pid_t reaped = 0;
  while ((reaped = ::waitpid(-1, nullptr, WNOHANG)) >= 0 && std::chrono::steady_clock::now() < give_up) {
    if (reaped == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(reaped < 0 && errno == ECHILD) << "a process of the killed daemon is still running";
}

// The first engine pass on a fresh daemon: it makes every change and then waits for the second
// direct-DNS check. Its state ends with it, so a pass that ends stops its engine.
int first_pass() {
  RoutingServiceState state;
  Result<std::string> outcome = evaluate_routing(state, ::getuid(), PassClock{0});
  const std::string said = outcome ? *outcome : outcome.error().chain();
  if (said == "Проверяю устойчивость прямого DNS") return 0;
  std::fprintf(stderr, "%s\n", said.c_str());
  return 1;
}

struct KilledPass {
  std::string name;
  test_mac::TunnelMac mac;
  std::string from;   // kills start at the first run of this program; empty: at the first run
  bool after_acting;  // "kill-after" at every changing run, else "kill" where the journal comes first
};

void PrintTo(const KilledPass& killed, std::ostream* os) { *os << killed.name; }

class KillReplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private network namespace";
    if (!std::filesystem::exists("/usr/bin/dig")) GTEST_SKIP() << "dig (bind9-dnsutils) is not installed";
    ASSERT_TRUE(dns_guard::testing::enter_private_network()) << std::strerror(errno);
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0) << std::strerror(errno);
  }
};

class PassKillReplay : public KillReplayTest, public ::testing::WithParamInterface<KilledPass> {};

TEST_P(PassKillReplay, TheRestartedDaemonLeavesTheMacAsCleanPassesDo) {
  const test_mac::TunnelMac& setup = GetParam().mac;
  const test_mac::MacResult expected = test_mac::clean_result(setup, BRIVEL_ENGINE_PROGRAM);
  std::vector<sim::Call> steps;
  {
    sim::SysrootFixture mac;
    test_mac::make_tunnel_mac(mac, setup, BRIVEL_ENGINE_PROGRAM);
    Result<std::vector<sim::Call>> recorded = sim::record_steps(mac, mac.world(), first_pass);
    ASSERT_TRUE(recorded) << recorded.error().chain();
    steps = std::move(*recorded);
  }
  const std::string action = GetParam().after_acting ? "kill-after" : "kill";
  bool started = GetParam().from.empty();
  std::size_t replayed = 0;
  for (std::size_t step = 1; step <= steps.size(); ++step) {
    const sim::Call& run = steps[step - 1];
    started = started || run.program == GetParam().from;
    if (!started || !changes_the_mac(run) || (!GetParam().after_acting && !journaled_before(run))) continue;
    SCOPED_TRACE(fmt::format("{} at step {}: {} {}", action, step, run.program, fmt::join(run.args, " ")));
    sim::SysrootFixture mac;
    test_mac::make_tunnel_mac(mac, setup, BRIVEL_ENGINE_PROGRAM);
    mac.change([&](sim::World& w) { w.faults.push_back(sim::Fault{"", static_cast<int>(step), action, 1, "", 0, ""}); });
    EXPECT_EQ(sim::run_in_child(first_pass), 128 + SIGKILL);
    restart_daemon();
    mac.change([](sim::World& w) { w.faults.clear(); });

    RoutingServiceState state;
    PassClock clock{0};
    const std::string next = test_mac::pass_until_ready(state, clock);
    EXPECT_TRUE(next.starts_with("ok: ")) << next;
    EXPECT_EQ(test_mac::mac_result(mac), expected);
    state = RoutingServiceState{};
    ++replayed;
  }
  EXPECT_GT(replayed, 0u);
}

const std::string kDirectRules = R"({"zones":["example.org"],"sites":["example.com"],"ips":["192.0.2.10"]})";

// With Cisco the kills start at the gateway preparation (its first pfctl run): what comes before it
// is the direct-rules pass's.
INSTANTIATE_TEST_SUITE_P(
    Passes, PassKillReplay,
    ::testing::Values(
        KilledPass{"TunnelWithDirectRulesKilledBeforeActing", {kDirectRules, test_mac::Cisco::None, "utun4", {}}, "", false},
        KilledPass{"TunnelWithDirectRulesKilledAfterActing", {kDirectRules, test_mac::Cisco::None, "utun4", {}}, "", true},
        KilledPass{"TunnelAndCiscoKilledBeforeActing", {"", test_mac::Cisco::Connected, "utun4", {}}, "/sbin/pfctl", false},
        KilledPass{"TunnelAndCiscoKilledAfterActing", {"", test_mac::Cisco::Connected, "utun4", {}}, "/sbin/pfctl", true}),
    [](const ::testing::TestParamInfo<KilledPass>& row) { return row.param.name; });

// Both VPNs go down: the tunnel's routes and process, and the Cisco connection at the next run.
void vpns_down(sim::World& w) {
  std::erase_if(w.routes, [](const sim::Route& r) { return r.interface == sim::kAmneziaInterface; });
  std::erase_if(w.interfaces, [](const sim::NetworkInterface& i) { return i.name == sim::kAmneziaInterface; });
  std::erase(w.processes, std::string(sim::kAmneziaProcess));
  test_mac::disconnect_cisco(w);
}

// Copies the folder tree of one simulated Mac over another's: folders, files and links (sockets,
// which belong to the running processes of the first, are left out).
void copy_mac(const std::filesystem::path& from, const std::filesystem::path& to) {
  for (const auto& entry : std::filesystem::recursive_directory_iterator(from)) {
    const std::filesystem::path target = to / entry.path().lexically_relative(from);
    if (entry.is_symlink()) {
      std::filesystem::remove(target);
      std::filesystem::copy_symlink(entry.path(), target);
    } else if (entry.is_directory()) {
      std::filesystem::create_directories(target);
    } else if (entry.is_regular_file()) {
      // Both Macs hard-link the same build programs; a file is never copied onto itself.
      std::error_code same;
      if (std::filesystem::equivalent(entry.path(), target, same) && !same) continue;
      std::filesystem::copy_file(entry.path(), target, std::filesystem::copy_options::overwrite_existing);
    }
  }
}

int direct_pass() {
  RoutingServiceState state;
  Result<std::string> outcome = evaluate_routing(state, ::getuid(), PassClock{0});
  if (outcome) return 0;
  std::fprintf(stderr, "%s\n", outcome.error().chain().c_str());
  return 1;
}

// The daemon restarted after both VPNs went down (its engine and guard gone with the old one) and
// killed in its first pass, the tear-down, after each run that changes the Mac: the next daemon's
// passes must leave the Mac as on one where the service never ran.
TEST_F(KillReplayTest, TearDownKilledAfterEachChangeEndsOnAMacTheServiceNeverTouched) {
  const std::string rules = R"({"zones":["example.org"],"sites":[],"ips":["192.0.2.10"]})";
  test_mac::MacResult expected;
  {
    sim::SysrootFixture mac;
    test_mac::make_tunnel_mac(mac, {rules, test_mac::Cisco::Disconnected, "utun4", {}}, BRIVEL_ENGINE_PROGRAM);
    mac.change(vpns_down);
    RoutingServiceState state;
    PassClock clock{0};
    ASSERT_EQ(test_mac::pass_until_ready(state, clock), "ok: VPN отключены · правила Brivel сняты");
    expected = test_mac::mac_result(mac);
  }
  // What an engine-mode daemon with direct rules and the Cisco gateway leaves when it stops.
  sim::SysrootFixture left;
  test_mac::make_tunnel_mac(left, {rules, test_mac::Cisco::Connected, "utun4", {}}, BRIVEL_ENGINE_PROGRAM);
  {
    RoutingServiceState state;
    PassClock clock{0};
    ASSERT_TRUE(test_mac::pass_until_ready(state, clock).starts_with("ok: "));
  }
  left.change(vpns_down);
  left.clear_calls();

  std::vector<sim::Call> steps;
  {
    sim::SysrootFixture mac;
    copy_mac(left.root(), mac.root());
    ASSERT_EQ(sim::run_in_child(direct_pass), 0);
    steps = mac.world().calls;
  }
  std::size_t replayed = 0;
  for (std::size_t step = 1; step <= steps.size(); ++step) {
    const sim::Call& run = steps[step - 1];
    if (!changes_the_mac(run)) continue;
    SCOPED_TRACE(fmt::format("kill-after at step {}: {} {}", step, run.program, fmt::join(run.args, " ")));
    sim::SysrootFixture mac;
    copy_mac(left.root(), mac.root());
    mac.change([&](sim::World& w) { w.faults.push_back(sim::Fault{"", static_cast<int>(step), "kill-after", 1, "", 0, ""}); });
    EXPECT_EQ(sim::run_in_child(direct_pass), 128 + SIGKILL);
    restart_daemon();
    mac.change([](sim::World& w) { w.faults.clear(); });

    RoutingServiceState state;
    PassClock clock{0};
    EXPECT_EQ(test_mac::pass_until_ready(state, clock), "ok: VPN отключены · правила Brivel сняты");
    EXPECT_EQ(test_mac::mac_result(mac), expected);
    ++replayed;
  }
  EXPECT_GT(replayed, 3u);
}

}  // namespace
}  // namespace brivel::domain_routing::pass
