// The joint routes over the simulated Mac, in process and as root: the real pfctl, route, netstat,
// scutil, dig and curl forms, the tunnel's control socket, and a Cisco service that the routine may
// have to start. Each case changes one thing of a working Mac and expects the routine's own text.
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "network/dynamic_store.h"
#include "sim/fixture.h"
#include "sim/pf.h"
#include "sim/scenarios.h"
#include "transaction/hosts_file.h"
#include "transaction/joint_routes.h"
#include "transaction/journal_store.h"

namespace brivel::transaction {
namespace {

namespace fs = std::filesystem;

// The first is the corporate name in the profile, the second the address the simulated corporate
// DNS gives for it. The address must fall in a range routed through Cisco, or the resource check
// fails.
constexpr std::string_view kResource = "intranet.corp.example";
constexpr std::string_view kResourceAddress = "10.20.1.15";

// Returns an empty list both for a table that is missing and for one that has no entries, so a
// comparison with expected addresses fails in either case.
std::vector<std::string> pf_addresses(const sim::World& world, std::string_view anchor, std::string_view table) {
  for (const sim::PfAnchor& a : world.pf.anchors) {
    for (const sim::PfTable& t : a.tables) {
      if (a.name == anchor && t.name == table) return t.addresses;
    }
  }
  return {};
}

// A working Mac: Wi-Fi, the AmneziaWG tunnel on utun4 with its firewall and control socket, the
// Cisco service connected on utun5, the corporate DNS answering for the resource, HTTPS answering.
class JointRoutesScenario {
 public:
  // `edit` runs last on the world, so a case can replace anything set up before it. The journal is
  // written afterwards, because apply_together_routes requires one that is already on disk.
  explicit JointRoutesScenario(const std::function<void(sim::World&)>& edit = {}) {
    EXPECT_TRUE(sim::make_demo_world(mac_.root()));
    mac_.change([&](sim::World& world) {
      sim::add_vpn_apps(world);
      // Both addresses answer when asked through utun4, which lets the internet check pass. A case
      // that wants it to fail puts its own rule in front.
      world.curl_rules = {sim::CurlRule{"https://1.1.1.1/", "utun4", "", 0, "", 0},
                          sim::CurlRule{"https://example.com/", "utun4", "", 0, "", 0}};
      world.dns_server_answers = {{"10.20.0.53", 53, std::string(kResource), {std::string(kResourceAddress)}}};
      if (edit) edit(world);
    });
    mac_.start_amnezia_socket("utun4");
    fs::create_directories(mac_.root() / "Library/Application Support");
    folder_ = journal_dir(501).value();
    config::Config profile;
    profile.vpn_hosts = {std::string(sim::kCiscoServer)};
    profile.corporate_resources = {std::string(kResource)};
    profile.connection_timeout_seconds = 30;
    // The gateway and en0 recorded here are those of the working Mac, so the final comparison with
    // the physical network passes unless a case changes it.
    journal_ = backup_hosts_first_run(folder_, 501, profile,
                                      settings::Service{std::string(sim::kCiscoServiceId), std::string(sim::kCiscoServiceName)},
                                      std::string(sim::kWifiGateway), "en0")
                   .value();
    EXPECT_TRUE(write_journal(folder_, journal_));
    // Forgets the commands run during the setup, so the call counts in the tests cover the routine
    // alone.
    mac_.clear_calls();
  }

  Result<void> apply(const VpnHostMap& hosts = {{std::string(sim::kCiscoServer), {std::string(sim::kCiscoServerAddress)}}}) {
    // Only the port that apply_together_routes calls is filled in. The other two stay empty, and
    // calling an empty std::function throws std::bad_function_call.
    JointPorts ports;
    ports.wait_direct_zones_confirmed = [this]() -> Result<void> {
      ++zone_waits_;
      // The change is made inside the zone wait, after the tunnel, gateway and internet checks.
      // Only the Cisco check that follows the wait can notice it.
      if (during_final_checks_) mac_.change(during_final_checks_);
      return {};
    };
    return apply_together_routes(folder_, journal_, hosts, "utun4", watch_cisco_, ports);
  }

  sim::SysrootFixture mac_;
  fs::path folder_;
  settings::Journal journal_;
  std::shared_ptr<std::atomic<bool>> watch_cisco_ = std::make_shared<std::atomic<bool>>(false);
  // Empty by default, which leaves the world alone during the wait.
  std::function<void(sim::World&)> during_final_checks_;
  int zone_waits_ = 0;
};

class JointRoutesScenarioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP in SetUp also keeps the test body from running, so no scenario is built without
    // root.
    if (geteuid() != 0) GTEST_SKIP() << "the journal folders, /etc/hosts and the tunnel's socket must be root's";
  }
};

TEST_F(JointRoutesScenarioTest, ConnectedCiscoAndTunnelWorkSideBySide) {
  JointRoutesScenario mac;
  Result<void> applied = mac.apply();
  ASSERT_TRUE(applied) << applied.error().chain();
  const sim::World world = mac.mac_.world();
  // The gateway's host route was already right: kept, not journaled, yet admitted by the firewall.
  EXPECT_TRUE(mac.journal_.routes.empty());
  // The first address was in the table before the switch and must survive it; the gateway is added
  // behind it.
  EXPECT_EQ(pf_addresses(world, "amn/110.allowNets", "allownets"), (std::vector<std::string>{"203.0.113.10", "198.51.100.7"}));
  EXPECT_EQ(pf_addresses(world, "amn/310.blockDNS", "dnsaddr"), (std::vector<std::string>{"10.8.1.1", "10.20.0.53", "10.20.0.54"}));
  // One entry for the Cisco gateway and one for each of the two corporate DNS servers. Addresses
  // that were already in the tables are not journaled.
  EXPECT_EQ(mac.journal_.pf_entries.size(), 3u);
  // The gateway's line must close the file, and the corporate name must not follow it.
  EXPECT_TRUE(mac.journal_.hosts_after.ends_with("198.51.100.7\tvpn.corp.example\n")) << mac.journal_.hosts_after;
  EXPECT_TRUE(mac.watch_cisco_->load());
  EXPECT_EQ(mac.zone_waits_, 1);
  EXPECT_TRUE(world.calls_to("/bin/launchctl").empty()) << "a connected Cisco is neither opened nor started";
  // The journal in memory and the one on disk must agree, since a rollback after a crash has only
  // the file to go by.
  EXPECT_EQ(read_journal(mac.folder_).value().value(), mac.journal_);
}

TEST_F(JointRoutesScenarioTest, ADisconnectedCiscoIsStartedAndAnEmptyHostMapPinsOnlyTheTunnelServer) {
  JointRoutesScenario mac([](sim::World& world) {
    // Routes through Cisco are taken away with the connection, so the DNS and resource checks can
    // pass only if the start brings them back.
    std::erase_if(world.routes, [](const sim::Route& route) { return route.interface == sim::kCiscoInterface; });
    world.vpn_services.clear();
    sim::add_cisco_disconnected(world);
    // Shorter than the 500 ms pause between two status reads, so the second read should already
    // find the service Connected.
    world.vpn_services.back().connect_ms = 300;
    // The tunnel's server has no host route of its own yet.
    std::erase_if(world.routes, [](const sim::Route& route) { return route.destination == sim::kAmneziaEndpoint; });
  });
  Result<void> applied = mac.apply({});
  ASSERT_TRUE(applied) << applied.error().chain();
  // The server is journaled because its route had to be added. The working Mac already has that
  // route, which is why the test above expects an empty list.
  EXPECT_EQ(mac.journal_.routes, std::vector<std::string>{std::string(sim::kAmneziaEndpoint)});
  const sim::World world = mac.mac_.world();
  EXPECT_EQ(world.vpn_services.at(0).status, "Connected");
  EXPECT_EQ(pf_addresses(world, "amn/110.allowNets", "allownets"), std::vector<std::string>{"203.0.113.10"});
  // The first call opens the client and the second starts the service, so the last argument of the
  // second must be the service id.
  ASSERT_EQ(world.calls_to("/bin/launchctl").size(), 2u);
  EXPECT_EQ(world.calls_to("/bin/launchctl")[1].args.back(), sim::kCiscoServiceId);
}

TEST_F(JointRoutesScenarioTest, WithAmneziasFirewallOffRoutesArePinnedButNoTableIsTouched) {
  JointRoutesScenario mac([](sim::World& world) { world.pf.enabled = false; });
  // Taken after the scenario is built, so the comparison covers the switch alone and would show a
  // change to any table, not just the two it normally writes.
  const sim::Pf before = mac.mac_.world().pf;
  Result<void> applied = mac.apply();
  ASSERT_TRUE(applied) << applied.error().chain();
  EXPECT_EQ(mac.mac_.world().pf, before);
  EXPECT_TRUE(mac.journal_.pf_entries.empty());
}

TEST_F(JointRoutesScenarioTest, TheSecondCorporateDnsServerMayAnswer) {
  JointRoutesScenario mac([](sim::World& world) {
    world.dns_server_answers = {{"10.20.0.54", 53, std::string(kResource), {std::string(kResourceAddress)}}};
  });
  Result<void> applied = mac.apply();
  ASSERT_TRUE(applied) << applied.error().chain();
  // One resource and two servers: the first query gets no answer and the second does, which makes
  // two dig runs.
  EXPECT_EQ(mac.mac_.world().calls_to("/usr/bin/dig").size(), 2u);
}

// What goes wrong, and the text it gives. Nothing is undone here: the journal holds what was made.
TEST_F(JointRoutesScenarioTest, EachBrokenPieceStopsWithItsText) {
  // `edit` breaks the Mac before the switch, and `during_final_checks` breaks it in the zone wait.
  // The order of the routine decides which text wins, so a case must leave the earlier steps
  // working.
  const struct {
    const char* name;
    std::function<void(sim::World&)> edit;
    std::function<void(sim::World&)> during_final_checks;
    std::string error;  // the display text
  } cases[] = {
      {"the two VPNs on one interface",
       [](sim::World& world) { world.vpn_services.at(0).interface = "utun4"; }, {}, "Интерфейсы двух VPN совпали"},
      {"corporate DNS not routed through Cisco",
       [](sim::World& world) { std::erase_if(world.routes, [](const sim::Route& r) { return r.destination == "10.20.0.0/16"; }); },
       {}, "DNS 10.20.0.53 не направлен через AnyConnect. Корпоративные маршруты не установлены"},
      {"no corporate DNS answers", [](sim::World& world) { world.dns_server_answers.clear(); }, {},
       "Корпоративные DNS не отвечают для intranet.corp.example"},
      {"the resource goes through the tunnel",
       [](sim::World& world) { world.dns_server_answers = {{"10.20.0.53", 53, std::string(kResource), {"203.0.113.99"}}}; },
       {}, "Корпоративный ресурс intranet.corp.example не направлен через AnyConnect"},
      {"the tunnel's server cannot be pinned",
       [](sim::World& world) {
         // The working Mac has a host route to its usual endpoint, which would simply be kept. A
         // new address makes the routine set up a route, and that is where the failure strikes.
         world.amnezia_peers.at(0).endpoint = "198.51.100.50:51820";
         world.failures.push_back(sim::Failure{"/sbin/route", 0, "route: writing to routing socket: Network is unreachable\n"});
       },
       {}, "Не удалось настроить маршрут к серверу Amnezia 198.51.100.50"},
      {"Cisco disconnecting", [](sim::World& world) { world.vpn_services.at(0).status = "Disconnecting"; }, {},
       "Cisco ещё отключается. Дождитесь завершения отключения в клиенте и повторите режим"},
      {"Cisco drops during the final checks", {},
       [](sim::World& world) { world.vpn_services.at(0).status = "Disconnected"; },
       "Существующая сессия Cisco прервалась. Brivel не переподключает её автоматически; проверьте Cisco и повторите "
       "совместный режим"},
  };
  // A new scenario for each case keeps its world and journal apart from the others.
  for (const auto& c : cases) {
    JointRoutesScenario mac(c.edit);
    mac.during_final_checks_ = c.during_final_checks;
    Result<void> applied = mac.apply();
    ASSERT_FALSE(applied) << c.name;
    // The display text is the outermost message, so a failed pin is compared by its added context.
    // The whole chain is printed only to explain a mismatch.
    EXPECT_EQ(applied.error().display(), c.error) << c.name << ": " << applied.error().chain();
    EXPECT_EQ(read_journal(mac.folder_).value().value(), mac.journal_) << c.name << ": the journal is saved as it stands";
  }
}

TEST_F(JointRoutesScenarioTest, InternetThatDoesNotAnswerThroughTheTunnelIsNotConfirmed) {
  JointRoutesScenario mac([](sim::World& world) {
    // Placed ahead of the working rule for the same address, which stays in the list.
    world.curl_rules.insert(world.curl_rules.begin(), sim::CurlRule{"https://example.com/", "utun4", "", 6, "", 0});
  });
  Result<void> applied = mac.apply();
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().display(), "Интернет через Amnezia не подтверждён");
  // Zero shows that the failed internet check ended the switch before the zone wait.
  EXPECT_EQ(mac.zone_waits_, 0);
}

}  // namespace
}  // namespace brivel::transaction
