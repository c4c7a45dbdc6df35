// The Cisco gateway preparation killed at every program run it makes, right after the run acts:
// the switch journal's recovery (what the next pass or the helper runs) must put routes, pf tables
// and "/etc/hosts" back exactly as they were.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "domain_routing/pass/cisco_gateways.h"
#include "domain_routing/pass/evaluation_pass.h"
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

}  // namespace
}  // namespace brivel::domain_routing::pass
