// The monitors as threads over the simulated Mac: short periods, a capturing channel whose loop
// ends after a set number of wake-ups (which ends the thread), and the exact events checked.
#include "controller/workers/monitors.h"

#include <gtest/gtest.h>

#include <thread>

#include "network/vpn_clients/network_diagnostics.h"
#include "sim/fixture.h"
#include "sim/scenarios.h"
#include "controller/fake_controller_ports.h"
#include "controller/workers/capturing_channel.h"

namespace brivel::tray::workers {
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
}  // namespace brivel::tray::workers
