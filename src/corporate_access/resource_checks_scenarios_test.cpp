// Passes of the corporate resource checks over the simulated Mac: the demo's Cisco session with
// corporate DNS that does not answer (dig), a direct site answered by a curl rule, the retries and
// their schedule, a disconnected Mac, and a profile changed between passes.
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/product.h"
#include "corporate_access/resource_checks.h"
#include "network/routing_facts.h"
#include "platform/fake_clock.h"
#include "profiles/profile_store.h"
#include "sim/fixture.h"
#include "sim/scenarios.h"

namespace brivel::corporate_access {
namespace {

using namespace std::chrono_literals;
using State = ResourceState;
using Texts = std::vector<std::string>;

// Keeps one monitor and one fake clock across the passes of a test, so retries and schedule carry
// over as they would for a real caller. TearDown clears the routing hooks because route_direct
// installs a callback that captures this fixture.
class ResourcePassTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(sim::make_demo_world(mac_.root())); }
  void TearDown() override { network::install_routing_facts({}); }

  // Rewrites the whole store, so a second call with another name acts as a profile switch. A
  // failed ASSERT in here leaves only this helper, not the test that called it.
  void write_profile(const Texts& resources, std::string name = "Офис") {
    config::Config config = config::default_config();
    config.vpn_service = std::string(sim::kCiscoServiceName);
    config.vpn_hosts = {std::string(sim::kCiscoServer)};
    config.corporate_resources = {"corp.example"};
    profiles::Profiles store = profiles::default_profiles(config);
    store.items[0].name = std::move(name);
    store.items[0].resource_checks = resources;
    Result<std::filesystem::path> folder = profiles::user_data_dir();
    ASSERT_TRUE(folder) << folder.error().chain();
    std::filesystem::create_directories(*folder);
    std::ofstream(*folder / "profiles.json", std::ios::binary) << profiles::serialize_profiles_pretty(store);
  }
  // A routing status, rewritten as the daemon does, under which only `direct_host` goes direct.
  void route_direct(std::string direct_host) {
    network::RoutingFacts facts;
    // Reads the clock on each call, so the status is zero seconds old however far the test has
    // advanced. A fixed stamp would fall outside the 20-second freshness window after the 60 s
    // step.
    facts.routing_status = [this] {
      settings::Status status;
      status.version = std::string(kVersion);
      status.updated_at = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::seconds>(clock_.wall_now().time_since_epoch()).count());
      status.ready = true;
      status.public_zones_active = true;
      status.applied_rules = settings::DirectRules{};
      return status;
    };
    facts.routes_direct = [direct_host](std::string_view host, const settings::DirectRules&,
                                        const std::set<std::string>&) { return host == direct_host; };
    network::install_routing_facts(facts);
  }
  std::vector<State> states() const {
    std::vector<State> result;
    for (const ResourceStatus& status : monitor_.statuses) result.push_back(status.status);
    return result;
  }
  // A failed pass records the error and returns a text that matches no expected list, so the
  // comparison in the test fails as well.
  Texts pass() {
    Result<Texts> reported = run_resource_checks(monitor_, clock_);
    EXPECT_TRUE(reported) << reported.error().chain();
    return reported.value_or(Texts{"failed"});
  }

  sim::SysrootFixture mac_;
  platform::FakeClock clock_;
  ResourceMonitor monitor_;
};

// Passes run at 0, 10, 20 and 80 seconds. The two corporate names fail in each one, while the
// direct site succeeds from the start and keeps its state beside them.
TEST_F(ResourcePassTest, FailuresShowAfterTwoRetriesTenSecondsApart) {
  write_profile({"portal.corp.example", "ssh://git.corp.example", "www.example.ru"});
  route_direct("www.example.ru");
  mac_.change([](sim::World& world) {
    world.curl_rules.push_back(sim::CurlRule{"https://www.example.ru:443", "", "", 0, "", 0});
  });

  EXPECT_EQ(pass(), Texts{});
  EXPECT_EQ(states(), (std::vector<State>{State::Retrying, State::Retrying, State::Available}));
  EXPECT_EQ(monitor_.statuses[0].route, ResourceRoute::Cisco);
  EXPECT_EQ(monitor_.statuses[2].route, ResourceRoute::Direct);
  // The two Retrying names choose the short pause for the whole list, although the third resource
  // is already available.
  EXPECT_EQ(monitor_.next_check, clock_.monotonic_now() + 10s);
  // The corporate names were asked at both corporate DNS servers, both through the session.
  EXPECT_EQ(mac_.world().calls_to("/usr/bin/dig").size(), 4u);

  mac_.clear_calls();
  clock_.advance(9s);
  EXPECT_EQ(pass(), Texts{});  // not due yet: nothing runs
  EXPECT_TRUE(mac_.world().calls_to("/usr/bin/dig").empty());

  // Exactly 10 s after the first pass: the due test is a strict "less than", so the check runs at
  // the boundary itself.
  clock_.advance(1s);
  EXPECT_EQ(pass(), Texts{});
  EXPECT_EQ(states(), (std::vector<State>{State::Retrying, State::Retrying, State::Available}));
  clock_.advance(10s);
  // The third failure in a row. The texts are the canonical ones, with the scheme and port that
  // the profile left out filled in.
  EXPECT_EQ(pass(), (Texts{"https://portal.corp.example:443", "ssh://git.corp.example:22"}));
  EXPECT_EQ(states(), (std::vector<State>{State::DnsError, State::DnsError, State::Available}));
  // With nothing left in Retrying, the long pause applies even though two resources are failing.
  EXPECT_EQ(monitor_.next_check, clock_.monotonic_now() + 60s);
  // The clock has moved 9 + 1 + 10 = 20 seconds since the first pass, and the time stored is that
  // of this pass.
  EXPECT_EQ(monitor_.statuses[0].checked_at, 1'767'225'620u);

  clock_.advance(60s);
  EXPECT_EQ(pass(), Texts{});  // reported once only
  EXPECT_EQ(states(), (std::vector<State>{State::DnsError, State::DnsError, State::Available}));
  // Four failures in a row. Reporting happened when the count went from 2 to 3, so this step from
  // 3 to 4 stays quiet.
  EXPECT_EQ(monitor_.statuses[0].retries, 4);

  // A stale routing status no longer vouches for the direct route: the input changed, all start again.
  network::install_routing_facts({});
  // Runs without advancing the clock, although 60 s were scheduled, because a changed input clears
  // next_check. The third resource now takes the Cisco route, asks the corporate DNS and fails
  // like the others.
  EXPECT_EQ(pass(), Texts{});
  EXPECT_EQ(states(), (std::vector<State>{State::Retrying, State::Retrying, State::Retrying}));
  EXPECT_EQ(monitor_.statuses[2].route, ResourceRoute::Cisco);

  // Another profile resets every status and checks at once.
  write_profile({"portal.corp.example"}, "Дом");
  EXPECT_EQ(pass(), Texts{});
  EXPECT_EQ(states(), std::vector<State>{State::Retrying});
  EXPECT_EQ(monitor_.input->profile_name, "Дом");
}

// Every status is WaitingVpn, so the pass returns before starting a thread, and no status gets a
// check time.
TEST_F(ResourcePassTest, WithoutAnyCorporateConnectionNothingIsChecked) {
  mac_.change([](sim::World& world) {
    world.vpn_services.back().status = "Disconnected";
  });
  write_profile({"portal.corp.example", "tcp://db.corp.example:5432"});
  mac_.clear_calls();
  EXPECT_EQ(pass(), Texts{});
  EXPECT_EQ(states(), (std::vector<State>{State::WaitingVpn, State::WaitingVpn}));
  EXPECT_EQ(monitor_.statuses[0].route, ResourceRoute::Corporate);
  EXPECT_EQ(monitor_.statuses[1].checked_at, std::nullopt);
  EXPECT_TRUE(mac_.world().calls_to("/usr/bin/dig").empty());
  EXPECT_TRUE(mac_.world().calls_to("/usr/bin/curl").empty());
  EXPECT_EQ(settings::serialize_resource_statuses(monitor_.statuses),
            R"([{"address":"https://portal.corp.example:443","route":"corporate","status":"waitingVpn","checkedAt":null},)"
            R"({"address":"tcp://db.corp.example:5432","route":"corporate","status":"waitingVpn","checkedAt":null}])");

  // The routing service finds the corporate network behind another interface: checked through it,
  // asking its DNS server only when the route to it leaves by that interface (here it does not).
  network::RoutingFacts facts;
  facts.corporate_dns = [](const std::vector<std::string>& zones,
                           std::optional<std::string_view> ignored) -> Result<std::optional<network::CorporateNetwork>> {
    EXPECT_EQ(zones, Texts{"corp.example"});
    EXPECT_EQ(ignored, "utun4");
    return network::CorporateNetwork{"utun7", {"10.30.0.53"}};
  };
  network::install_routing_facts(facts);
  // Finding a connection changes the input, so the statuses are rebuilt and checked at once. The
  // only DNS server is skipped for its route, which makes both names DNS failures on their first
  // retry, with no dig call.
  EXPECT_EQ(pass(), Texts{});
  // A discovered connection carries the interface name as its service id, an empty connect time,
  // and verify_routes set.
  EXPECT_EQ(monitor_.input->connection, (network::CiscoSession{"utun7", "", "utun7", {"10.30.0.53"}, true}));
  EXPECT_EQ(states(), (std::vector<State>{State::Retrying, State::Retrying}));
  EXPECT_TRUE(mac_.world().calls_to("/usr/bin/dig").empty());
}

// The edit has to land after the pass prepared its input and before it prepares it again. That
// window is real time, which the fake clock does not control, hence the real sleep in the thread.
TEST_F(ResourcePassTest, AProfileChangedDuringThePassDiscardsItsResults) {
  write_profile({"www.example.ru"});
  route_direct("www.example.ru");
  mac_.change([](sim::World& world) {
    world.curl_rules.push_back(sim::CurlRule{"https://www.example.ru:443", "", "", 0, "", 600});
  });
  std::thread edit([this] {
    std::this_thread::sleep_for(200ms);
    write_profile({"www.example.ru"}, "Другой");
  });
  Result<Texts> reported = run_resource_checks(monitor_, clock_);
  // Joined before the first ASSERT: returning early with a joinable std::thread would terminate
  // the process.
  edit.join();
  ASSERT_FALSE(reported);
  EXPECT_EQ(reported.error().chain(), kInputChanged);
  // The statuses were built when the pass began, but the result was dropped before apply_result,
  // so they keep their starting state.
  EXPECT_EQ(states(), std::vector<State>{State::Pending});
  // The monitor still holds the old profile name, so this pass resets and checks again. One
  // success is enough to show Available.
  EXPECT_EQ(pass(), Texts{});
  EXPECT_EQ(states(), std::vector<State>{State::Available});
}

TEST_F(ResourcePassTest, NoProfileStoreAndBadResourceTexts) {
  // With no store there are no targets, and the "all waiting" test holds for an empty list, so the
  // pass succeeds without checking anything.
  EXPECT_EQ(pass(), Texts{});
  EXPECT_EQ(monitor_.input, CorporateCheckInput{});

  // A resource with a path is rejected while the input is prepared, so the pass fails as a whole
  // before the monitor is changed.
  write_profile({"portal.corp.example/path"});
  Result<Texts> reported = run_resource_checks(monitor_, clock_);
  ASSERT_FALSE(reported);
  EXPECT_NE(reported.error().chain().find("Проверьте адрес «portal.corp.example/path»"), std::string::npos)
      << reported.error().chain();
}

}  // namespace
}  // namespace brivel::corporate_access
