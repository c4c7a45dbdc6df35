// The monitors as threads over the simulated Mac: short periods, a capturing channel whose loop
// ends after a set number of wake-ups (which ends the thread), and the exact events checked.
#include "controller/workers/monitors.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "controller/fake_controller_ports.h"
#include "controller/workers/capturing_channel.h"
#include "network/vpn_clients/network_diagnostics.h"
#include "profiles/profile_store.h"
#include "sim/fixture.h"
#include "sim/scenarios.h"
#include "sim/test_deadline.h"

namespace brivel::controller::workers {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

MonitorTiming fast_timing() {
  MonitorTiming timing;
  timing.joint_period = 20ms;
  timing.status_wait = 20ms;
  timing.abandoned_wait = 5ms;
  // The simulated programs run slowly under the sanitizers.
  timing.check_deadline = 30s;
  timing.check_tool_limit = 15s;
  return timing;
}

// Another router on the Wi-Fi: the network the probes start on is not the one they end on.
void set_default_gateway(sim::World& world, std::string_view gateway) {
  for (sim::Route& route : world.routes) {
    if (route.destination == "default") route.gateway = gateway;
  }
}

class MonitorTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(sim::make_demo_world(mac_.root())); }

  void record(std::uint64_t generation, SwitchState switch_state, std::optional<std::string> service_id) {
    std::lock_guard lock(shared_->mutex);
    shared_->value.generation = generation;
    shared_->value.switch_state = switch_state;
    shared_->value.session.reset();
    if (service_id) {
      settings::Session session;
      session.service = settings::Service{*service_id, "Corp VPN"};
      session.amnezia = "utun4";
      shared_->value.session = session;
    }
  }

  // The active profile: the demo's Cisco service, its corporate zone and these resources to check.
  void write_profile(const Strings& resources) {
    config::Config config = config::default_config();
    config.vpn_service = std::string(sim::kCiscoServiceName);
    config.vpn_hosts = {std::string(sim::kCiscoServer)};
    config.corporate_resources = {std::string(sim::kCiscoSearchDomain)};
    profiles::Profiles store = profiles::default_profiles(config);
    store.items[0].resource_checks = resources;
    Result<std::filesystem::path> folder = profiles::user_data_dir();
    ASSERT_TRUE(folder) << folder.error().chain();
    std::filesystem::create_directories(*folder);
    std::ofstream(*folder / "profiles.json", std::ios::binary) << profiles::serialize_profiles_pretty(store);
  }

  MonitorInput input(CapturingChannel& channel) {
    return MonitorInput{*channel.handle, gate_, shared_, busy_, watch_, fast_timing()};
  }

  sim::SysrootFixture mac_;
  std::shared_ptr<monitoring::MonitoringGate> gate_ = monitoring::new_monitoring_gate(true);
  std::shared_ptr<SharedWorkerRecord> shared_ = std::make_shared<SharedWorkerRecord>();
  SharedFlag busy_ = new_shared_flag();
  SharedFlag watch_ = new_shared_flag();
};

TEST_F(MonitorTest, JointSessionCodesFollowCiscoAndTheTunnel) {
  const std::string id(sim::kCiscoServiceId);
  const struct {
    const char* name;
    std::function<void(sim::World&)> edit;
    std::string session_id;
    std::string expected;
  } cases[] = {
      {"up", [](sim::World&) {}, id, "ClientStatus 5 ConnectedWithTunnel"},
      {"tunnel gone",
       [](sim::World& w) {
         std::erase_if(w.routes, [](const sim::Route& r) { return r.interface == sim::kAmneziaInterface; });
       },
       id, "ClientStatus 5 ConnectedWithoutTunnel"},
      {"connecting", [](sim::World& w) { w.vpn_services.front().status = "Connecting"; }, id,
       "ClientStatus 5 Connecting"},
      {"disconnected", [](sim::World& w) { w.vpn_services.front().status = "Disconnecting"; }, id,
       "ClientStatus 5 Disconnected"},
      {"other id", [](sim::World&) {}, "9B8A7C6D-5E4F-4A3B-8C2D-1E0F9A8B7C6D", "ClientStatus 5 Disconnected"},
      {"scutil fails", [](sim::World& w) { w.failures.push_back({"/usr/sbin/scutil", 1, "no store"}); }, id,
       "ClientStatus 5 error /usr/sbin/scutil (exit status: 1): no store"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(sim::make_demo_world(mac_.root()));
    mac_.change([](sim::World& w) {
      if (w.vpn_services.empty()) sim::add_cisco_connected(w);
    });
    mac_.change(c.edit);
    record(5, SwitchState::CiscoWithoutAmnezia, c.session_id);
    CapturingChannel channel(2);
    std::thread(run_vpn_monitor, input(channel)).join();
    EXPECT_EQ(describe_all(channel.drain()), (Strings{"StatusPhase 5/JointSession", c.expected})) << c.name;
  }
}

TEST_F(MonitorTest, JointSessionMonitorChecksNothingWithoutASession) {
  record(1, SwitchState::Standard, std::string(sim::kCiscoServiceId));
  mac_.clear_calls();
  CapturingChannel channel(4);
  std::thread monitor(run_vpn_monitor, input(channel));
  std::this_thread::sleep_for(100ms);  // several periods
  EXPECT_EQ(channel.proxy->wakes(), 0);
  EXPECT_TRUE(mac_.world().calls_to("/usr/sbin/scutil").empty());
  record(2, SwitchState::Active, std::nullopt);  // joint state but no session recorded
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(channel.proxy->wakes(), 0);
  record(3, SwitchState::Active, std::string(sim::kCiscoServiceId));
  monitor.join();
  EXPECT_EQ(describe_all(channel.drain()),
            (Strings{"StatusPhase 3/JointSession", "ClientStatus 3 ConnectedWithTunnel", "StatusPhase 3/JointSession", "ClientStatus 3 ConnectedWithTunnel"}));
}

TEST_F(MonitorTest, GateOffHoldsTheMonitorUntilSwitchedOn) {
  gate_->set_active(false);
  record(4, SwitchState::Active, std::string(sim::kCiscoServiceId));
  CapturingChannel channel(2);
  std::thread monitor(run_vpn_monitor, input(channel));
  std::this_thread::sleep_for(80ms);
  EXPECT_EQ(channel.proxy->wakes(), 0);
  gate_->set_active(true);
  monitor.join();
  EXPECT_EQ(describe_all(channel.drain()), (Strings{"StatusPhase 4/JointSession", "ClientStatus 4 ConnectedWithTunnel"}));
}

TEST_F(MonitorTest, StatusMonitorProbesOnFirstPassAndOnChangeOnly) {
  // Wake-ups are counted on the monitor's thread: after pass 2's CheckResult (6) the generation
  // changes; after pass 3's probe (10) the operation turns busy; pass 4 then skips the probes and
  // pass 5 (busy cleared at 14, before it looks) probes again, its last probe having been forgotten.
  std::function<void(int)> hook = [&](int n) {
    if (n == 6) record(8, SwitchState::Standard, std::nullopt);
    if (n == 10) busy_->store(true);
    if (n == 14) busy_->store(false);
  };
  record(7, SwitchState::Standard, std::nullopt);
  CapturingChannel channel(16, hook);
  std::thread(run_status_monitor, input(channel)).join();
  EXPECT_EQ(describe_all(channel.drain()),
            (Strings{"StatusPhase 7/Status", "CheckResult 7", "StatusPhase 7/Connectivity", "ProbeResult 7",  //
                     "StatusPhase 7/Status", "CheckResult 7",                                      //
                     "StatusPhase 8/Status", "CheckResult 8", "StatusPhase 8/Connectivity", "ProbeResult 8",  //
                     "StatusPhase 8/Status", "CheckResult 8",                                      //
                     "StatusPhase 8/Status", "CheckResult 8", "StatusPhase 8/Connectivity", "ProbeResult 8"}));
}

TEST_F(MonitorTest, StatusMonitorSkipsPassesWhileASwitchRunsAndReprobesWhenWatched) {
  watch_->store(true);
  record(9, SwitchState::SwitchingOn, std::nullopt);
  std::function<void(int)> hook = [&](int) {};
  CapturingChannel channel(8, hook);
  MonitorInput in = input(channel);
  in.timing.probe_every_watched = 0s;
  std::thread monitor(run_status_monitor, in);
  std::this_thread::sleep_for(80ms);
  EXPECT_EQ(channel.proxy->wakes(), 0);
  record(9, SwitchState::Standard, std::nullopt);
  monitor.join();
  EXPECT_EQ(describe_all(channel.drain()),
            (Strings{"StatusPhase 9/Status", "CheckResult 9", "StatusPhase 9/Connectivity", "ProbeResult 9",  //
                     "StatusPhase 9/Status", "CheckResult 9", "StatusPhase 9/Connectivity", "ProbeResult 9"}));
}

// Two passes on the same network and generation: the second probes only once the period of its
// rule has passed, 60 s or, while a connectivity issue is watched, 8 s. The periods stand at zero
// (passed at once) or an hour (never passed), so no row waits on the clock.
TEST_F(MonitorTest, StatusMonitorReprobesOnlyWhenItsPeriodHasPassed) {
  const struct {
    const char* name;
    bool watched;
    std::chrono::seconds every, every_watched;
    bool probes_again;
  } cases[] = {
      {"a minute passed", false, 0s, 1h, true},
      {"watched, 8 s passed", true, 1h, 0s, true},
      {"watched, the minute passed but not the 8 s", true, 0s, 1h, false},
  };
  const Strings pass = {"StatusPhase 3/Status", "CheckResult 3"};
  const Strings probed = {"StatusPhase 3/Connectivity", "ProbeResult 3"};
  for (const auto& c : cases) {
    watch_->store(c.watched);
    record(3, SwitchState::Standard, std::nullopt);
    // The second pass's decision shows in the event after its check: the probes' phase, or the
    // third pass's start, where the thread ends.
    Strings expected = pass;
    expected.insert(expected.end(), probed.begin(), probed.end());
    expected.insert(expected.end(), pass.begin(), pass.end());
    if (c.probes_again) {
      expected.insert(expected.end(), probed.begin(), probed.end());
    } else {
      expected.push_back(pass.front());
    }
    CapturingChannel channel(static_cast<int>(expected.size()));
    MonitorInput in = input(channel);
    in.timing.probe_every = c.every;
    in.timing.probe_every_watched = c.every_watched;
    std::thread(run_status_monitor, in).join();
    EXPECT_EQ(describe_all(channel.drain()), expected) << c.name;
  }
}

// The network changes under the second pass's probes and changes back: those probes are abandoned,
// the next pass follows after the short wait, not the pass period, and probes again on a network
// equal to the one last probed, since the abandoned probes forgot the last probe's instant.
TEST_F(MonitorTest, StatusMonitorAbandonsProbesOfAChangedNetworkAndProbesAgainSoon) {
  constexpr int kLastWake = 12;
  std::function<void(int)> hook = [&](int n) {
    if (n == 4) {  // pass 1 probed: the router changes, and the gate's hour-long wait is cut short
      mac_.change([](sim::World& w) { set_default_gateway(w, "192.168.1.254"); });
      gate_->set_active(false);
      gate_->set_active(true);
    }
    if (n == 7) mac_.change([](sim::World& w) { set_default_gateway(w, sim::kWifiGateway); });
  };
  record(5, SwitchState::Standard, std::nullopt);
  CapturingChannel channel(kLastWake, hook);
  MonitorInput in = input(channel);
  in.timing.status_wait = 1h;
  std::thread monitor(run_status_monitor, in);
  const auto deadline = std::chrono::steady_clock::now() + sim::scaled(20s);  // within the test's own time limit
  while (channel.proxy->wakes() < kLastWake && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  const bool in_time = channel.proxy->wakes() >= kLastWake;
  while (channel.proxy->wakes() < kLastWake) {  // a monitor in the hour's wait: end each wait to join it
    gate_->set_active(false);
    gate_->set_active(true);
    std::this_thread::sleep_for(5ms);
  }
  monitor.join();
  EXPECT_TRUE(in_time) << "the pass after abandoned probes waited the pass period";
  std::vector<ControllerEvent> events = channel.drain();
  EXPECT_EQ(describe_all(events),
            (Strings{"StatusPhase 5/Status", "CheckResult 5", "StatusPhase 5/Connectivity", "ProbeResult 5",  //
                     "StatusPhase 5/Status", "CheckResult 5", "StatusPhase 5/Connectivity",
                     "PhaseAbandoned 5/Connectivity",  //
                     "StatusPhase 5/Status", "CheckResult 5", "StatusPhase 5/Connectivity", "ProbeResult 5"}));
  ASSERT_FALSE(events.empty());
  const auto* last = std::get_if<event::ProbeResult>(&events.back());
  ASSERT_NE(last, nullptr);
  EXPECT_TRUE(last->connectivity.network_stable);
  EXPECT_NE(last->route_lines.find(sim::kWifiGateway), std::string::npos) << last->route_lines;
}

TEST_F(MonitorTest, AccessMonitorPostsEveryPassAndNothingWhileBusy) {
  busy_->store(true);
  record(11, SwitchState::Standard, std::nullopt);
  CapturingChannel channel(2);
  MonitorInput in = input(channel);
  in.timing.access_wait = 10ms;
  std::thread monitor(run_access_monitor, in);
  std::this_thread::sleep_for(80ms);
  EXPECT_EQ(channel.proxy->wakes(), 0);
  record(11, SwitchState::Resetting, std::nullopt);  // a reset runs
  busy_->store(false);
  std::this_thread::sleep_for(80ms);
  EXPECT_EQ(channel.proxy->wakes(), 0);
  record(12, SwitchState::Standard, std::nullopt);
  monitor.join();
  std::vector<ControllerEvent> events = channel.drain();
  ASSERT_EQ(events.size(), 2u);
  for (const ControllerEvent& e : events) {
    const auto* access = std::get_if<event::AccessResult>(&e);
    ASSERT_NE(access, nullptr);
    EXPECT_EQ(access->generation, 12u);
    EXPECT_TRUE(access->resources.empty());  // the demo profile lists none
    EXPECT_TRUE(access->unreachable.empty());
  }
}

// Routes read slower than the check's cap per program: the check's state lacks them, and the probes
// run on the network read again without the cap, which is no change of the network.
TEST_F(MonitorTest, AStatusCheckCutShortUnderLoadIsNoNetworkChange) {
  mac_.change([](sim::World& w) { w.delays.push_back({"/sbin/route", 1200}); });
  record(6, SwitchState::Standard, std::nullopt);
  CapturingChannel channel(4);
  MonitorInput in = input(channel);
  in.timing.check_tool_limit = 1s;
  std::thread(run_status_monitor, in).join();
  std::vector<ControllerEvent> events = channel.drain();
  ASSERT_EQ(describe_all(events),
            (Strings{"StatusPhase 6/Status", "CheckResult 6", "StatusPhase 6/Connectivity", "ProbeResult 6"}));
  const auto& probed = std::get<event::ProbeResult>(events[3]);
  EXPECT_FALSE(std::get<network::NetworkDiagnostics>(probed.report).path.default_route) << "the check was cut short";
  EXPECT_TRUE(probed.connectivity.network_stable);
  EXPECT_NE(probed.route_lines.find(sim::kWifiGateway), std::string::npos) << probed.route_lines;
}

// A new activation of the gate starts the resource checks afresh: the pass after the gate went off
// and on checks at once, though its last cycle is not due again for 10 s; the next pass does not.
TEST_F(MonitorTest, AccessMonitorStartsAfreshOnANewActivationOfTheGate) {
  write_profile({"portal.corp.example"});
  record(13, SwitchState::Standard, std::nullopt);
  std::vector<std::size_t> lookups;  // the corporate DNS asked so far, at each pass's result
  std::function<void(int)> hook = [&](int n) {
    lookups.push_back(mac_.world().calls_to("/usr/bin/dig").size());
    if (n == 1) {
      gate_->set_active(false);
      gate_->set_active(true);
    }
  };
  CapturingChannel channel(3, hook);
  MonitorInput in = input(channel);
  in.timing.access_wait = 10ms;
  std::thread(run_access_monitor, in).join();
  ASSERT_EQ(lookups.size(), 3u);
  EXPECT_GT(lookups[0], 0u);
  EXPECT_GT(lookups[1], lookups[0]) << "the new activation checks again";
  EXPECT_EQ(lookups[2], lookups[1]) << "within one activation the next cycle waits for its time";
  std::vector<ControllerEvent> events = channel.drain();
  ASSERT_EQ(events.size(), 3u);
  for (const ControllerEvent& e : events) {
    const auto* access = std::get_if<event::AccessResult>(&e);
    ASSERT_NE(access, nullptr);
    EXPECT_EQ(access->generation, 13u);
    ASSERT_EQ(access->resources.size(), 1u);
    // Every cycle is the first of its check state: the name failed once and is being retried.
    EXPECT_EQ(access->resources[0].status, settings::ResourceState::Retrying);
    EXPECT_EQ(access->resources[0].retries, 1);
  }
}

// A loaded Mac answers slower than a check's cap per program: the check that could not read Cisco
// says so, and the item keeps what the last full check saw, never "only Amnezia".
TEST_F(MonitorTest, ACheckCutShortUnderLoadNeverShowsTheTunnelAlone) {
  mac_.change([](sim::World& w) {
    if (w.vpn_services.empty()) sim::add_cisco_connected(w);
  });
  record(0, SwitchState::Standard, std::nullopt);
  const auto first_check = [&](const MonitorTiming& timing) {
    CapturingChannel channel(2);
    MonitorInput in = input(channel);
    in.timing = timing;
    std::thread(run_status_monitor, in).join();
    std::vector<ControllerEvent> events = channel.drain();
    EXPECT_EQ(describe_all(events), (Strings{"StatusPhase 0/Status", "CheckResult 0"}));
    return std::get<event::CheckResult>(events.at(1));
  };
  FakeController steady;
  steady.handle(first_check(fast_timing()));
  ASSERT_EQ(steady.tray.shown.back().tray_state, TrayState::BothUnconfirmed) << steady.state().connection_text;

  // scutil answers only after a minute; every other program as fast as the machine lets it, which
  // under the sanitizers on a busy machine may be seconds.
  mac_.change([](sim::World& w) { w.delays.push_back({"/usr/sbin/scutil", 60'000}); });
  MonitorTiming loaded = fast_timing();
  loaded.check_tool_limit = 3s;
  loaded.check_deadline = 60s;
  const event::CheckResult cut_short = first_check(loaded);
  const auto& report = std::get<network::NetworkDiagnostics>(cut_short.report);
  ASSERT_TRUE(report.error);
  ASSERT_EQ(report.amnezia, std::optional<std::string>(sim::kAmneziaInterface)) << "the tunnel was read";
  EXPECT_EQ(report.anyconnect, network::kCiscoNotFound);

  steady.handle(cut_short);
  EXPECT_EQ(steady.tray.shown.back().tray_state, TrayState::BothUnconfirmed);
  EXPECT_NE(steady.state().connection_text.find(*report.error), std::string::npos) << "the check says why";
  FakeController just_switched_on;  // nothing seen yet
  just_switched_on.handle(cut_short);
  EXPECT_EQ(just_switched_on.tray.shown.back().tray_state, TrayState::VpnOff);
}

}  // namespace
}  // namespace brivel::controller::workers
