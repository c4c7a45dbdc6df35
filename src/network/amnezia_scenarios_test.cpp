// The AmneziaWG tunnel on the simulated Mac: real ps, netstat, route and curl runs, the tunnel's
// real control socket, and a tunnel that comes up, goes away or moves to another interface.
#include <gtest/gtest.h>

#include <thread>

#include "network/amnezia_endpoint.h"
#include "network/amnezia_tunnel.h"
#include "network/amnezia_wait.h"
#include "sim/fixture.h"
#include "sim/scenarios.h"

namespace brivel::network {
namespace {

using namespace std::chrono_literals;

// Every route on `from` moves, so both half routes stay together on one interface; routes on other
// interfaces are untouched.
void move_tunnel(sim::World& world, std::string_view from, std::string_view to) {
  for (sim::Route& route : world.routes) {
    if (route.interface == from) route.interface = std::string(to);
  }
}

// Takes out the process alone. The half routes stay in the table, so detection has to stop at ps
// and not be misled by them.
void remove_tunnel_process(sim::World& world) {
  std::erase(world.processes, std::string(sim::kAmneziaProcess));
}

// Answers that there are no tables, which is a success and not a failed read. The wait then skips
// both allow calls and goes straight on to look at the tunnel.
class NoPfTables final : public AmneziaPfAccess {
 public:
  Result<bool> read_tables() override { return false; }
  Result<void> allow_server(std::string_view) override { return {}; }
  Result<void> allow_dns_server(std::string_view) override { return {}; }
};

class AmneziaScenarioTest : public ::testing::Test {
 protected:
  // Each test gets its own freshly built world, so changes made in one do not reach the next. A
  // failed ASSERT here keeps the test body from running.
  void SetUp() override { ASSERT_TRUE(sim::make_demo_world(mac_.root())); }
  sim::SysrootFixture mac_;
};

TEST_F(AmneziaScenarioTest, DemoTunnelIsFoundAndNamesItsServer) {
  Result<AmneziaDetection> detection = detect_amnezia_tunnel();
  ASSERT_TRUE(detection) << detection.error().chain();
  EXPECT_EQ(detection->tunnel, (AmneziaTunnel{true, "utun4"}));
  EXPECT_NE(detection->route_table.find("128.0/1"), std::string::npos);

  // The detection checks above have already run by now, so a user other than root skips only the
  // socket part.
  if (::geteuid() != 0) GTEST_SKIP() << "the socket's folder is root's only when root made it";
  mac_.start_amnezia_socket("utun4");
  EXPECT_EQ(read_amnezia_endpoint("utun4"), AmneziaEndpoints{std::string(sim::kAmneziaEndpoint)});
  mac_.change([](sim::World& world) {
    world.amnezia_peers.push_back(sim::AmneziaPeer{std::string(64, 'c'), "198.51.100.20:443", {"10.0.0.0/8"}});
    world.amnezia_peers.push_back(sim::AmneziaPeer{std::string(64, 'd'), "", {"10.1.0.0/16"}});  // a peer not yet seen
  });
  EXPECT_EQ(read_amnezia_endpoint("utun4"), (AmneziaEndpoints{"198.51.100.20", std::string(sim::kAmneziaEndpoint)}));
  // No socket for another interface.
  EXPECT_EQ(read_amnezia_endpoint("utun6").error().display(), "Не удалось прочитать адрес сервера работающей Amnezia");
}

TEST_F(AmneziaScenarioTest, TunnelDownLeavesTheTableUnread) {
  mac_.change(remove_tunnel_process);
  // Forgets earlier calls, so the netstat check below counts only what amnezia_interface() runs.
  mac_.clear_calls();
  Result<std::optional<std::string>> interface = amnezia_interface();
  ASSERT_TRUE(interface);
  EXPECT_FALSE(interface->has_value());
  EXPECT_TRUE(mac_.world().calls_to("/usr/sbin/netstat").empty());

  // The process alone, its routes gone: running, but no full tunnel.
  mac_.change([](sim::World& world) {
    // The process must be back for ps to match; otherwise detection would return before netstat
    // and the missing routes would not be tested.
    world.processes.emplace_back(sim::kAmneziaProcess);
    std::erase_if(world.routes, [](const sim::Route& route) { return route.interface == "utun4"; });
  });
  Result<AmneziaDetection> detection = detect_amnezia_tunnel();
  ASSERT_TRUE(detection);
  EXPECT_EQ(detection->tunnel, (AmneziaTunnel{true, std::nullopt}));
  EXPECT_EQ(require_amnezia_tunnel().error().display(), kAmneziaTunnelMissing);
}

TEST_F(AmneziaScenarioTest, InternetCheckThroughTheTunnelFollowsCurlRules) {
  EXPECT_EQ(check_amnezia_internet("utun4").error().chain(),
            "HTTPS по IP через Amnezia не отвечает: /usr/bin/curl (exit status: 7): curl: (7) Failed to connect to "
            "1.1.1.1 port 443 after 0 ms: Couldn't connect to server");
  mac_.change([](sim::World& world) {
    // Rules are given per URL and interface, and the check makes two requests, by address and then
    // by name, so it needs both rules to succeed.
    world.curl_rules.push_back(sim::CurlRule{"https://1.1.1.1/", "utun4", "", 0, "", 0});
    world.curl_rules.push_back(sim::CurlRule{"https://example.com/", "utun4", "", 0, "", 0});
  });
  EXPECT_TRUE(check_amnezia_internet("utun4"));
  EXPECT_EQ(check_amnezia_internet("utun5").error().display(), "Публичный IPv4-маршрут не ведёт через Amnezia");
}

TEST_F(AmneziaScenarioTest, WaitSeesTheTunnelComeUpAndTheWatcherSeesItMove) {
  // Starts with neither condition met: no process, and the half routes parked on utun9 until the
  // thread brings them back.
  mac_.change([](sim::World& world) { move_tunnel(world, "utun4", "utun9"); remove_tunnel_process(world); });
  NoPfTables pf;
  AmneziaWait wait{30s, std::string(sim::kCiscoServiceId), {}, {}, &pf, std::nullopt, std::nullopt};
  std::thread bring_up([this] {
    // Longer than the 500 ms pause between passes, so the wait normally finds no tunnel at first
    // and has to pick it up on a later pass.
    std::this_thread::sleep_for(700ms);
    mac_.change([](sim::World& world) {
      world.processes.emplace_back(sim::kAmneziaProcess);
      move_tunnel(world, "utun9", "utun4");
    });
  });
  Result<std::string> interface = wait_for_amnezia(wait);
  // Joined before the ASSERT, which returns from the test on failure: destroying a thread that is
  // still joinable would terminate the program.
  bring_up.join();
  ASSERT_TRUE(interface) << interface.error().chain();
  EXPECT_EQ(*interface, "utun4");

  auto owner = std::make_shared<control::CancelToken>();
  ::testing::internal::CaptureStderr();
  JointWatcher watcher = start_joint_watcher("utun4", std::string(sim::kCiscoServiceId), owner);
  watcher.watch_cisco->store(true);
  // The watcher looks at once when it starts, so this leaves time for a first pass that must find
  // both connections in order.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(owner->is_cancelled());
  mac_.change([](sim::World& world) { move_tunnel(world, "utun4", "utun6"); });
  // Gives up after 400 sleeps of 10 ms, about 4 s. The watcher starts a pass every 2 s, so the
  // move should be seen within that time.
  for (int i = 0; i < 400 && !owner->is_cancelled(); ++i) std::this_thread::sleep_for(10ms);
  // The watcher prints its message before it cancels the owner, and joining it here ensures that
  // nothing more is written while the captured text is read.
  watcher.stop->cancel();
  watcher.thread.join();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Совместное соединение прервано: туннель Amnezia исчез или изменился\n");
  EXPECT_TRUE(owner->is_cancelled());
}

}  // namespace
}  // namespace brivel::network
