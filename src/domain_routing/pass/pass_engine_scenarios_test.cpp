// Engine-mode passes on a simulated Mac with the stand-in engine as a real process and the DNS guard
// on their fixed loopback ports, inside a private network namespace.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include "domain_routing/dns_guard/dns_test_client.h"
#include "domain_routing/pass/evaluation_pass.h"
#include "domain_routing/pass/tunnel_mac_test_support.h"
#include "domain_routing/routing_folder.h"
#include "profiles/profile_store.h"
#include "domain_routing/service/direct_host_routes.h"
#include "domain_routing/service/resolver_files.h"
#include "domain_routing/service/virtual_guard.h"
#include "platform/network_interfaces.h"
#include "platform/system_path.h"
#include "sim/fixture.h"
#include "core/plist.h"
#include "network/dynamic_store.h"
#include <fmt/format.h>
#include "sim/pf.h"
#include "sim/replay.h"
#include "transaction/journal_store.h"
#include "transaction/pf_tables.h"
#include <fstream>
#include "platform/test_sysroot.h"
#include "sim/scenarios.h"

namespace brivel::domain_routing::pass {
namespace {

using namespace std::chrono_literals;

// The simulated Mac's route rows for one destination, in table order.
std::vector<sim::Route> routes_to(const sim::SysrootFixture& mac, std::string_view destination) {
  std::vector<sim::Route> found;
  for (const sim::Route& route : mac.world().routes) {
    if (route.destination == destination) found.push_back(route);
  }
  return found;
}

template <class T>
std::string outcome(const Result<T>& result) {
  return result ? std::string("ok") : result.error().chain();
}

class EnginePassScenario : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private network namespace";
    if (!std::filesystem::exists("/usr/bin/dig")) GTEST_SKIP() << "dig (bind9-dnsutils) is not installed";
    ASSERT_TRUE(dns_guard::testing::enter_private_network()) << std::strerror(errno);
    mac_.change([](sim::World& w) {
      sim::add_base_system(w);
      sim::add_wifi(w);
      sim::add_amnezia_tunnel(w);
      w.engine.answers = {{"example.com", {"93.184.215.14"}}};
    });
    ASSERT_TRUE(sim::publish_wifi_store());
    mac_.start_amnezia_socket(sim::kAmneziaInterface);
    std::filesystem::create_directories(routing_file_on_disk("."));
    platform::place_build_program(BRIVEL_ENGINE_PROGRAM, routing_file_on_disk(engine::kEngineProgramFile));
  }
  void TearDown() override {
    const pid_t pid = state_.engine.child ? state_.engine.child->pid() : -1;
    state_ = RoutingServiceState{};
    EXPECT_FALSE(pid > 0 && ::kill(pid, 0) == 0) << "engine left behind";
  }
  Result<std::string> pass(PassClock at) { return evaluate_routing(state_, ::getuid(), at); }
  bool resolver_file_exists(std::string_view zone) const {
    return std::filesystem::exists(platform::system_path(std::filesystem::path(service::resolver_file_path(zone))));
  }

  // The user's profile as the legacy single-profile file.
  void write_profile(std::string_view vpn_hosts_json) const {
    const std::filesystem::path data = *profiles_dir();
    std::filesystem::create_directories(data);
    std::ofstream(data / "profile.json", std::ios::trunc)
        << "{\"vpn_service\":null,\"vpn_hosts\":" << vpn_hosts_json
        << ",\"corporate_resources\":[],\"dns_resolver\":\"1.1.1.1\",\"connection_timeout_seconds\":180}";
  }
  static Result<std::filesystem::path> profiles_dir();
  std::vector<sim::Route> rows_for(std::string_view destination) const { return routes_to(mac_, destination); }

  sim::SysrootFixture mac_;
  RoutingServiceState state_;
};

TEST_F(EnginePassScenario, TunnelUpChecksTheDirectDnsThenRulesAreActiveAndTunnelDownTearsAllDown) {
  Result<std::string> first = pass(0s);
  EXPECT_EQ(outcome(first), "Проверяю устойчивость прямого DNS");
  EXPECT_EQ(state_.mode, RoutingMode::Amnezia);
  EXPECT_TRUE(pass_status(first, state_, 1).repairing_rules);

  Result<std::string> second = pass(3s);
  ASSERT_TRUE(second) << outcome(second);
  EXPECT_EQ(*second, "Прямые правила активны · остальной IPv4 через Amnezia");
  const settings::Status status = pass_status(second, state_, 1);
  EXPECT_TRUE(status.public_zones_active);
  EXPECT_EQ(status.applied_rules, settings::DirectRules{});
  EXPECT_EQ(status.corporate_blocking, false);
  EXPECT_TRUE(resolver_file_exists("ru"));
  EXPECT_EQ(*service::read_virtual_guard_state(), service::GuardState::Own);
  ASSERT_TRUE(state_.engine.child);
  ASSERT_TRUE(state_.dns_guard);
  EXPECT_TRUE(state_.dns_guard->forwarding());

  // Nothing changes: the next pass succeeds without starting the engine again.
  const pid_t engine = state_.engine.child->pid();
  ASSERT_TRUE(pass(6s));
  EXPECT_EQ(state_.engine.child->pid(), engine);

  // The user adds a direct zone between passes: the next pass routes it and publishes it.
  {
    const std::filesystem::path data = *profiles_dir();
    std::filesystem::create_directories(data);
    std::ofstream(data / "direct-rules.json") << R"({"zones":["example.org"],"sites":[],"ips":[]})";
  }
  mac_.clear_calls();
  // The engine restarts with the new rules, so the direct DNS is checked twice again.
  EXPECT_EQ(outcome(pass(7s)), "Проверяю устойчивость прямого DNS");
  EXPECT_TRUE(resolver_file_exists("example.org"));
  EXPECT_EQ(state_.applied_rules, settings::DirectRules{});
  EXPECT_FALSE(mac_.world().calls_to("/usr/bin/dscacheutil").empty());  // the DNS cache was flushed
  mac_.clear_calls();
  Result<std::string> edited = pass(8s);
  ASSERT_TRUE(edited) << outcome(edited);
  EXPECT_EQ(state_.applied_rules, (settings::DirectRules{{"example.org"}, {}, {}}));
  EXPECT_TRUE(mac_.world().calls_to("/usr/bin/dscacheutil").empty());  // only once

  mac_.change([](sim::World& w) {
    std::erase_if(w.routes, [](const sim::Route& r) { return r.interface == sim::kAmneziaInterface; });
    std::erase(w.processes, std::string(sim::kAmneziaProcess));
  });
  EXPECT_EQ(outcome(pass(9s)), "Уточняю состояние туннелей");
  EXPECT_TRUE(resolver_file_exists("ru"));
  Result<std::string> down = pass(10s);
  ASSERT_TRUE(down) << outcome(down);
  EXPECT_EQ(*down, "VPN отключены · правила Brivel сняты");
  EXPECT_FALSE(resolver_file_exists("ru"));
  EXPECT_EQ(*service::read_virtual_guard_state(), service::GuardState::Absent);
  EXPECT_FALSE(state_.engine.child);
  EXPECT_FALSE(state_.dns_guard);
  EXPECT_FALSE(::kill(engine, 0) == 0);
  EXPECT_EQ(platform::network_interface_index("utun89"), 0u);
}

Result<std::filesystem::path> EnginePassScenario::profiles_dir() { return profiles::locate_user_data_dir(::getuid()); }

TEST_F(EnginePassScenario, TunnelAndConnectedCiscoRunTogetherWithGatewaysPinnedAndCorporateDnsHeld) {
  mac_.change([](sim::World& w) {
    sim::add_amnezia_firewall(w);
    sim::add_cisco_connected(w);
    w.vpn_services.back().remote_address = std::string(sim::kCiscoServerAddress);
    w.engine.answers.push_back({std::string(sim::kCiscoServer), {std::string(sim::kCiscoServerAddress)}});
    // The client's own route to its server is gone: the tunnel would take it.
    std::erase_if(w.routes, [](const sim::Route& r) { return r.destination == sim::kCiscoServerAddress; });
  });
  ASSERT_TRUE(sim::publish_cisco_store());
  // The client's own DNS override, which would send every name to a public resolver.
  const std::string setup = fmt::format("Setup:/Network/Service/{}/DNS", sim::kCiscoServiceId);
  const plist::Value override_entry(plist::Dictionary{{"ServerAddresses", plist::Array{std::string("8.8.8.8")}}});
  ASSERT_TRUE(sim::put_store_value(setup, override_entry));
  write_profile(R"(["vpn.corp.example"])");

  EXPECT_EQ(outcome(pass(0s)), "Проверяю устойчивость прямого DNS");
  Result<std::string> joint = pass(3s);
  ASSERT_TRUE(joint) << outcome(joint);
  EXPECT_EQ(*joint,
            "Рабочие домены через корпоративный VPN · прямые правила активны · остальной IPv4 через Amnezia");
  EXPECT_EQ(state_.mode, RoutingMode::Together);
  EXPECT_EQ(state_.cisco_login, (settings::LoginPreparation{true, "Шлюзы Cisco подготовлены"}));

  // The gateway and the tunnel's server are pinned through Wi-Fi; the gateway is admitted in pf.
  const std::vector<sim::Route> pinned = rows_for(sim::kCiscoServerAddress);
  ASSERT_EQ(pinned.size(), 1u);
  EXPECT_EQ(pinned[0].interface, "en0");
  EXPECT_EQ(pinned[0].flags, "UGHS");
  EXPECT_TRUE(transaction::read_pf_table(transaction::kAllowNetsAnchor, transaction::kAllowNetsTable)
                  ->contains(std::string(sim::kCiscoServerAddress)));
  EXPECT_TRUE(transaction::read_pf_table(transaction::kBlockDnsAnchor, transaction::kDnsAddressTable)
                  ->contains(std::string(sim::kCiscoDnsServers[0])));
  Result<std::filesystem::path> folder = transaction::journal_dir(::getuid());
  ASSERT_TRUE(folder);
  Result<std::optional<settings::Journal>> journal = transaction::read_journal(*folder);
  ASSERT_TRUE(journal && *journal);
  EXPECT_EQ((*journal)->phase, settings::phase::kAutomatic);
  EXPECT_TRUE((*journal)->dns_removed);
  EXPECT_FALSE(*network::copy_store_value(setup));
  EXPECT_NE((*journal)->hosts_after.find("198.51.100.7\tvpn.corp.example"), std::string::npos)
      << (*journal)->hosts_after;

  // The Cisco service goes away with the tunnel: the journal is rolled back with the tear-down.
  mac_.change([](sim::World& w) {
    w.vpn_services.clear();
    std::erase_if(w.routes, [](const sim::Route& r) { return r.interface == sim::kAmneziaInterface; });
    std::erase(w.processes, std::string(sim::kAmneziaProcess));
  });
  EXPECT_EQ(outcome(pass(6s)), "Уточняю состояние туннелей");
  Result<std::string> down = pass(7s);
  ASSERT_TRUE(down) << outcome(down);
  EXPECT_TRUE(rows_for(sim::kCiscoServerAddress).empty());
  EXPECT_FALSE(*transaction::read_journal(*folder));
  EXPECT_EQ(*network::copy_store_value(setup), override_entry);  // put back by the rollback
}

test_mac::TunnelMac tunnel_mac(std::string direct_rules_json, test_mac::Cisco cisco = test_mac::Cisco::None,
                               std::string amnezia_interface = "utun4", std::vector<std::string> learned_zones = {}) {
  return test_mac::TunnelMac{std::move(direct_rules_json), cisco, std::move(amnezia_interface),
                             std::move(learned_zones)};
}

constexpr std::string_view kAmneziaReady = "Прямые правила активны · остальной IPv4 через Amnezia";
constexpr std::string_view kTogetherReady =
    "Рабочие домены через корпоративный VPN · прямые правила активны · остальной IPv4 через Amnezia";

// Passes through the user's and the network's changes, each Mac compared with what clean passes
// make of the same situation on a fresh Mac.
class TunnelPassScenario : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private network namespace";
    if (!std::filesystem::exists("/usr/bin/dig")) GTEST_SKIP() << "dig (bind9-dnsutils) is not installed";
    ASSERT_TRUE(dns_guard::testing::enter_private_network()) << std::strerror(errno);
  }
  void TearDown() override { state_ = RoutingServiceState{}; }

  void build(const test_mac::TunnelMac& setup) { test_mac::make_tunnel_mac(mac_, setup, BRIVEL_ENGINE_PROGRAM); }
  static test_mac::MacResult reference(const test_mac::TunnelMac& setup) {
    return test_mac::clean_result(setup, BRIVEL_ENGINE_PROGRAM);
  }
  Result<std::string> pass() {
    Result<std::string> outcome = evaluate_routing(state_, ::getuid(), clock_);
    clock_ += 3s;
    return outcome;
  }
  std::vector<sim::Route> rows_for(std::string_view destination) const { return routes_to(mac_, destination); }

  sim::SysrootFixture mac_;
  RoutingServiceState state_;
  PassClock clock_{0};
};

TEST_F(TunnelPassScenario, DirectAddressAndSiteStayReadyWithTheSameRoutesPassAfterPass) {
  build(tunnel_mac(R"({"zones":[],"sites":["example.com"],"ips":["192.0.2.10"]})"));
  EXPECT_EQ(outcome(pass()), "Проверяю устойчивость прямого DNS");
  std::optional<test_mac::MacResult> first_ready;
  for (int n = 2; n <= 5; ++n) {
    Result<std::string> next = pass();
    ASSERT_TRUE(next) << "pass " << n << ": " << outcome(next);
    EXPECT_EQ(*next, kAmneziaReady) << "pass " << n;
    const test_mac::MacResult now = test_mac::mac_result(mac_);
    if (!first_ready) {
      first_ready = now;
    } else {
      EXPECT_EQ(now, *first_ready) << "pass " << n;
    }
  }
  // Pinned through Wi-Fi before the engine started, the address then took the engine's own route
  // (the engine replaces a taken prefix; its rule sends the address out directly): never deleted,
  // never journaled, never an error, pass after pass with the engine already running.
  const std::vector<sim::Route> rows = rows_for("192.0.2.10");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (sim::Route{"192.0.2.10", "198.18.0.1", "UGHS", "utun89", ""}));
  EXPECT_FALSE(std::filesystem::exists(routing_file_on_disk(service::kDirectIpsFile)));
  for (const sim::Call& call : mac_.world().calls) {
    EXPECT_FALSE(call.program == "/sbin/route" && call.args.size() > 3 && call.args[1] == "delete" &&
                 call.args[3] == "192.0.2.10")
        << "the engine's route was deleted";
  }
  EXPECT_EQ(state_.applied_rules,
            (settings::DirectRules{{}, {"example.com"}, {*settings::Ipv4Address::parse("192.0.2.10")}}));
}

TEST_F(TunnelPassScenario, EditedDirectRulesAreAppliedExactlyAtTheNextPasses) {
  const std::string edited = R"({"zones":["example.org","example.net"],"sites":[],"ips":["192.0.2.10"]})";
  const test_mac::MacResult expected = reference(tunnel_mac(edited));
  build(tunnel_mac(R"({"zones":["example.org"],"sites":[],"ips":["192.0.2.10","192.0.2.20"]})"));
  ASSERT_EQ(test_mac::pass_until_ready(state_, clock_), fmt::format("ok: {}", kAmneziaReady));
  ASSERT_EQ(rows_for("192.0.2.20").size(), 1u);

  test_mac::write_direct_rules(edited);  // a zone added, an address removed
  EXPECT_EQ(test_mac::pass_until_ready(state_, clock_), fmt::format("ok: {}", kAmneziaReady));
  EXPECT_TRUE(rows_for("192.0.2.20").empty());
  EXPECT_EQ(rows_for("192.0.2.10").size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(
      platform::system_path(std::filesystem::path(service::resolver_file_path("example.net")))));
  EXPECT_EQ(state_.applied_rules, (settings::DirectRules{{"example.net", "example.org"}, {},
                                                         {*settings::Ipv4Address::parse("192.0.2.10")}}));
  EXPECT_EQ(test_mac::mac_result(mac_), expected);
}

// A change of the network while the nth run of a program of a pass waits.
struct MidPassChange {
  std::string name;
  test_mac::TunnelMac before;  // the Mac when the pass starts, ready in its mode
  test_mac::TunnelMac after;   // the Mac the change makes
  std::string program;
  int nth;
  std::function<void(sim::SysrootFixture&)> change;
  std::string reported;  // what the interrupted pass says
  RoutingMode mode;      // where the next passes arrive
};

void PrintTo(const MidPassChange& change, std::ostream* os) { *os << change.name; }

const std::string kOneOfEach = R"({"zones":["example.org"],"sites":[],"ips":["192.0.2.10"]})";

// Each change has its own process (and so its own network namespace), so they run side by side.
class MidPassChangeScenario : public TunnelPassScenario, public ::testing::WithParamInterface<MidPassChange> {};

const MidPassChange kMidPassChanges[] = {
    // The fourth route table read is the gateway preparation's: the connection comes up after the
    // pass read the Cisco state and while it pins the gateways.
    {"CiscoConnectsWhileTheGatewaysArePinned", tunnel_mac("", test_mac::Cisco::Disconnected),
     tunnel_mac("", test_mac::Cisco::Connected), "/usr/sbin/netstat", 4,
     [](sim::SysrootFixture& mac) { mac.change(test_mac::connect_cisco); },
     "Сеть изменилась во время проверки. Уточняю маршруты", RoutingMode::Together},
    // While connected, the service took the client's own DNS entry away and learned its search
    // domain; with the connection gone the entry must be back and the domain still routed.
    {"CiscoDisconnectsWhileTheGatewaysArePinned", tunnel_mac("", test_mac::Cisco::Connected),
     tunnel_mac("", test_mac::Cisco::Disconnected, "utun4", {std::string(sim::kCiscoSearchDomain)}),
     "/usr/sbin/netstat", 4, [](sim::SysrootFixture& mac) { mac.change(test_mac::disconnect_cisco); },
     "Маршрут к корпоративному DNS не подтверждён", RoutingMode::Amnezia},
    {"TunnelMovesWhileTheGatewaysArePinned", tunnel_mac("", test_mac::Cisco::Connected),
     tunnel_mac("", test_mac::Cisco::Connected, "utun6"), "/usr/sbin/netstat", 4,
     [](sim::SysrootFixture& mac) { test_mac::move_tunnel(mac, "utun6"); },
     "Сеть изменилась во время подготовки шлюзов Cisco", RoutingMode::Together},
    // The first dig is the engine's virtual DNS check, after routes, resolver files and engine.
    {"TunnelMovesWhileTheEngineIsChecked", tunnel_mac(kOneOfEach), tunnel_mac(kOneOfEach, test_mac::Cisco::None, "utun6"),
     "/usr/bin/dig", 1, [](sim::SysrootFixture& mac) { test_mac::move_tunnel(mac, "utun6"); },
     "Сеть изменилась во время проверки. Уточняю маршруты", RoutingMode::Amnezia},
};

TEST_P(MidPassChangeScenario, IsReportedLeavesNothingHalfDoneAndTheNextPassesReachTheNewMode) {
  const MidPassChange& c = GetParam();
  const test_mac::MacResult expected = reference(c.after);
  build(c.before);
  ASSERT_TRUE(test_mac::pass_until_ready(state_, clock_).starts_with("ok: "));
  {
    sim::ChangeAtCall change(mac_, c.program, c.nth, c.change);
    EXPECT_EQ(outcome(pass()), c.reported);
    EXPECT_TRUE(change.happened());
  }
  test_mac::expect_consistent(mac_, {std::string(sim::kAmneziaEndpoint)});
  const std::string next = test_mac::pass_until_ready(state_, clock_);
  EXPECT_TRUE(next.starts_with("ok: ")) << next;
  EXPECT_EQ(state_.mode, c.mode);
  EXPECT_EQ(test_mac::mac_result(mac_), expected);
}

INSTANTIATE_TEST_SUITE_P(Changes, MidPassChangeScenario, ::testing::ValuesIn(kMidPassChanges),
                         [](const ::testing::TestParamInfo<MidPassChange>& row) { return row.param.name; });

}  // namespace
}  // namespace brivel::domain_routing::pass
