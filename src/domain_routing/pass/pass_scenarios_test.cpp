// Whole evaluation passes on a simulated Mac: real route, netstat, scutil and pfctl programs, the
// simulated dynamic store and the sysroot's files.
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "domain_routing/pass/evaluation_pass.h"
#include "domain_routing/routing_folder.h"
#include "domain_routing/service/resolver_files.h"
#include "domain_routing/service/virtual_guard.h"
#include "platform/files.h"
#include "profiles/profile_store.h"
#include <sys/stat.h>
#include <fstream>
#include <fmt/format.h>
#include "core/plist.h"
#include "platform/system_path.h"
#include "sim/fixture.h"
#include "sim/scenarios.h"

namespace brivel::domain_routing::pass {
namespace {

using namespace std::chrono_literals;

// Flattens a result to one string, so a test can compare success and failure in a single
// expectation. The success value is dropped: a test that cares about the message reads the result
// itself.
template <class T>
std::string outcome(const Result<T>& result) {
  if (result) return "ok";
  return result.error().chain();
}

class PassScenarioTest : public ::testing::Test {
 protected:
  // The world and the dynamic store are filled separately, because change() edits only the world.
  // The routing folder is created here so that a test can plant journals in it before the first
  // pass.
  PassScenarioTest() {
    mac_.change([](sim::World& w) {
      sim::add_base_system(w);
      sim::add_wifi(w);
    });
    EXPECT_TRUE(sim::publish_wifi_store());
    std::filesystem::create_directories(routing_file_on_disk("."));
  }
  // The caller supplies the clock, so the one-second hold is tested without sleeping. state_
  // carries over from one pass to the next, as it must for a hold to be measured at all.
  Result<std::string> pass(PassClock at) { return evaluate_routing(state_, ::getuid(), at); }
  bool resolver_file_exists(std::string_view zone) const {
    return std::filesystem::exists(platform::system_path(std::filesystem::path(service::resolver_file_path(zone))));
  }

  // Declared before state_, so it is destroyed after it: whatever the state still holds ends while
  // the sysroot exists.
  sim::SysrootFixture mac_;
  RoutingServiceState state_;
};

TEST_F(PassScenarioTest, CleanNetworkIsDirect) {
  Result<std::string> first = pass(0s);
  ASSERT_TRUE(first) << outcome(first);
  EXPECT_EQ(*first, "VPN отключены · правила Brivel сняты");
  EXPECT_EQ(state_.mode, RoutingMode::Direct);
  const settings::Status status = pass_status(first, state_, 1);
  EXPECT_TRUE(status.ready);
  EXPECT_EQ(status.corporate_blocking, false);
  EXPECT_FALSE(status.cisco_login);
}

// The hold is timed from the first pass that finds the tunnel gone, here at 10 s. A pass 999 ms
// later is still held, and the one at 11 s completes the full second and tears down.
TEST_F(PassScenarioTest, LeavingAnEngineModeHoldsOneSecondThenTearsEverythingDown) {
  // What an engine mode left behind: a resolver file and the guard route.
  ASSERT_TRUE(platform::ensure_root_directory(platform::system_path(std::filesystem::path("/etc/resolver")), 0755));
  ASSERT_TRUE(service::apply_resolver_files({"example.org"}, routing_file_on_disk(service::kResolversFile)));
  ASSERT_TRUE(service::set_virtual_guard_route(true));
  ASSERT_EQ(*service::read_virtual_guard_state(), service::GuardState::Own);
  state_.mode = RoutingMode::Amnezia;
  // Even an empty rule set makes the optional engaged, so the check at the end proves that the
  // tear-down resets it.
  state_.applied_rules = settings::DirectRules{};

  Result<std::string> held = pass(10s);
  EXPECT_EQ(outcome(held), "Уточняю состояние туннелей");
  EXPECT_EQ(state_.mode, RoutingMode::Amnezia);
  EXPECT_TRUE(resolver_file_exists("example.org"));
  EXPECT_TRUE(pass_status(held, state_, 1).repairing_rules);

  // A held pass must not restart the hold. If this one did, the pass at 11 s would be only 1 ms
  // into a new second and would still be refused.
  EXPECT_EQ(outcome(pass(10s + 999ms)), "Уточняю состояние туннелей");
  Result<std::string> down = pass(11s);
  ASSERT_TRUE(down) << outcome(down);
  EXPECT_EQ(*down, "VPN отключены · правила Brivel сняты");
  EXPECT_EQ(state_.mode, RoutingMode::Direct);
  EXPECT_FALSE(resolver_file_exists("example.org"));
  EXPECT_EQ(*service::read_virtual_guard_state(), service::GuardState::Absent);
  EXPECT_FALSE(state_.applied_rules);
  // The journal has to go together with the resolver files it lists; left behind, it would name a
  // zone that has no file.
  EXPECT_FALSE(std::filesystem::exists(routing_file_on_disk(service::kResolversFile)));
}

// Each case makes the Cisco reading unusable in a different way. The pass must then report that
// error and leave both the mode and the guard route as they were, since it can't tell which mode
// is right.
TEST_F(PassScenarioTest, CiscoReadingFailuresKeepTheModeAndTearNothingDown) {
  struct Case {
    std::string name;
    std::function<void(sim::World&)> edit;
    std::string error;
  };
  const Case cases[] = {
      {"two connected",
       [](sim::World& w) {
         sim::add_cisco_connected(w);
         // A copy with its own id and name, so two services are connected at once and nothing else
         // about them differs.
         sim::VpnService second = w.vpn_services.back();
         second.id = "11111111-2222-3333-4444-555555555555";
         second.name = "Second VPN";
         w.vpn_services.push_back(second);
       },
       "Несколько активных Cisco-подключений: корпоративный маршрут неоднозначен"},
      {"engine interface",
       [](sim::World& w) {
         sim::add_cisco_connected(w);
         w.vpn_services.back().interface = "utun89";
       },
       "Некорректный интерфейс Cisco"},
      {"connecting",
       [](sim::World& w) {
         sim::add_cisco_connected(w);
         w.vpn_services.back().status = "Connecting";
       },
       "Cisco меняет состояние. Ожидаю завершения подключения или отключения"},
  };
  // Set once for all cases and checked after each, so a tear-down in one case can't be hidden by
  // the next one's preparation.
  ASSERT_TRUE(service::set_virtual_guard_route(true));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mac_.change([&](sim::World& w) {
      w.vpn_services.clear();
      c.edit(w);
    });
    state_.mode = RoutingMode::Amnezia;
    EXPECT_EQ(outcome(pass(0s)), c.error);
    EXPECT_EQ(state_.mode, RoutingMode::Amnezia);
    EXPECT_EQ(*service::read_virtual_guard_state(), service::GuardState::Own);
  }
}

// The hung pass at 0 s must not start the hold. Had it done so, the pass at 1 s would already
// succeed; instead that pass starts the hold and the one at 2 s ends it.
TEST_F(PassScenarioTest, AHangingProgramEndsThePassAndTheNextPassRecovers) {
  state_.mode = RoutingMode::Amnezia;
  mac_.change([](sim::World& w) { w.faults.push_back(sim::Fault{.program = "/usr/sbin/scutil", .nth = 1, .action = "hang", .code = 1, .err = {}, .seen = 0, .caller = {}}); });
  Result<std::string> hung = pass(0s);
  EXPECT_EQ(outcome(hung), "Истекло время ожидания /usr/sbin/scutil");
  EXPECT_EQ(state_.mode, RoutingMode::Amnezia);  // a failure before the choice changes nothing
  EXPECT_EQ(outcome(pass(1s)), "Уточняю состояние туннелей");
  EXPECT_EQ(outcome(pass(2s)), "ok");
  EXPECT_EQ(state_.mode, RoutingMode::Direct);
}

// Each round goes from no VPN to Cisco with a bad profile, then to Cisco with a good one, all at
// clock 0. From the second round on, the first pass leaves Cisco mode and still succeeds at once,
// so this change isn't held as leaving Amnezia is.
TEST_F(PassScenarioTest, AnUnreadableProfileFailsCiscoModeOnlyAndTheNextPassRecovers) {
  const std::filesystem::path data = *profiles::locate_user_data_dir(::getuid());
  std::filesystem::create_directories(data);
  const std::filesystem::path file = data / "profile.json";
  const std::string good =
      R"({"vpn_service":null,"vpn_hosts":[],"corporate_resources":[],"dns_resolver":"1.1.1.1",)"
      R"("connection_timeout_seconds":180})";
  struct Case {
    std::string name;
    std::function<void()> plant;
  };
  // The huge file is a valid profile behind 2 << 20 = 2097152 spaces, so its size is the only
  // thing wrong with it. The link leads to a device that never reaches an end, and opening a pipe
  // for reading normally blocks until a writer comes.
  const Case cases[] = {
      {"garbage", [&] { std::ofstream(file, std::ios::trunc) << "{\"vpn_service\":"; }},
      {"huge", [&] { std::ofstream(file, std::ios::trunc) << std::string(2 << 20, ' ') << good; }},
      {"link", [&] { std::filesystem::create_symlink("/dev/zero", file); }},
      {"fifo", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous round left a regular file here, and neither a link nor a pipe can be created
    // over an existing name.
    std::filesystem::remove(file);
    c.plant();
    mac_.change([](sim::World& w) { w.vpn_services.clear(); });
    EXPECT_EQ(outcome(pass(0s)), "ok");  // Direct needs no profile
    mac_.change([](sim::World& w) { sim::add_cisco_connected(w); });
    ASSERT_TRUE(sim::publish_cisco_store());
    // Split DNS as the client announces it: the corporate zone goes to its servers only.
    ASSERT_TRUE(sim::put_store_value(
        fmt::format("State:/Network/Service/{}/DNS", sim::kCiscoServiceId),
        plist::Dictionary{{"SearchDomains", plist::Array{std::string(sim::kCiscoSearchDomain)}},
                          {"SupplementalMatchDomains", plist::Array{std::string(sim::kCiscoSearchDomain)}},
                          {"ServerAddresses", plist::Array{std::string(sim::kCiscoDnsServers[0]),
                                                           std::string(sim::kCiscoDnsServers[1])}}}));
    Result<std::string> cisco = pass(0s);
    ASSERT_FALSE(cisco);
    EXPECT_EQ(state_.mode, RoutingMode::Cisco);  // the tear-down comes before the profile is needed
    // Removed first, because opening the name for writing would follow the link into the device or
    // block on the pipe that has no reader.
    std::filesystem::remove(file);
    std::ofstream(file) << good;
    Result<std::string> recovered = pass(0s);
    EXPECT_EQ(outcome(recovered), "ok");
    EXPECT_EQ(state_.mode, RoutingMode::Cisco);
  }
}

}  // namespace
}  // namespace brivel::domain_routing::pass
