// The routing service's changes killed at every program run (the simulated Mac's fault points),
// then undone by the service's own removal: the Mac must end exactly where it began.
#include <csignal>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "domain_routing/routing_folder.h"
#include "domain_routing/service/direct_host_routes.h"
#include "domain_routing/service/resolver_files.h"
#include "domain_routing/service/scoped_default_routes.h"
#include "domain_routing/service/virtual_guard.h"
#include "sim/fixture.h"
#include "sim/replay.h"
#include "sim/scenarios.h"

namespace brivel::domain_routing::service {
namespace {

using settings::Ipv4Address;

// symlink_status does not follow links, so a link whose target is gone still counts as a leftover.
bool exists(std::string_view name) { return std::filesystem::exists(std::filesystem::symlink_status(routing_file_on_disk(name))); }

// Gives each test a simulated Mac with a base system, Wi-Fi and a tunnel, and a driver that kills
// an operation at its recorded runs. A test supplies the operation, the recovery that must clean
// up after it, and a check of the state that recovery leaves.
class RoutingCrashTest : public ::testing::Test {
 protected:
  RoutingCrashTest() {
    // std::ofstream creates no folders, so a test that writes a record file directly needs this
    // one to exist.
    std::filesystem::create_directories(routing_file_on_disk("."));
    mac_.change([](sim::World& w) {
      sim::add_base_system(w);
      sim::add_wifi(w);
      sim::add_amnezia_tunnel(w);
    });
  }
  // Records the operation's runs, then kills it at each one in turn (before and after the run
  // acts) and hands every step to `check` once `recover` has run.
  void kill_at_every_step(const std::function<int()>& operation, const std::function<bool()>& recover,
                          const std::function<void(std::size_t)>& check) {
    // Copied before the recording run changes anything, as every replay is handed this same world.
    const sim::World start = mac_.world();
    Result<std::vector<sim::Call>> steps = sim::record_steps(mac_, start, operation);
    ASSERT_TRUE(steps) << steps.error().chain();
    ASSERT_TRUE(recover());
    // With no recorded runs the loops below would kill nothing and the test would pass without
    // checking anything.
    ASSERT_FALSE(steps->empty());
    // Each recorded run is killed twice, once per pass: five runs make ten kills, each followed by
    // its own recovery.
    for (bool after_acting : {false, true}) {
      std::size_t replays = 0;
      sim::replay_with_kills(
          mac_, start, *steps, operation,
          [&](std::size_t step, const sim::Call& call, int ended) {
            ++replays;
            // 128 plus the signal number is the usual status of a killed process, here 137. Any
            // other value means the operation ended on its own and the kill did not take effect.
            EXPECT_EQ(ended, 128 + SIGKILL) << step << " " << call.program;
            // A failed ASSERT returns only from this lambda, so it skips the check for this step
            // but does not by itself stop the replay.
            ASSERT_TRUE(recover()) << "killed at step " << step << " (" << call.program << ")";
            check(step);
          },
          after_acting);
      // Catches a replay that passed over some of the recorded steps.
      EXPECT_EQ(replays, steps->size());
    }
  }

  sim::SysrootFixture mac_;
};

TEST_F(RoutingCrashTest, HostRoutesAreUndoneAfterAKillAtAnyStep) {
  // Vectors compare element by element, so recovery has to restore the order of the routes as well
  // as their content.
  const std::vector<sim::Route> start = mac_.world().routes;
  const auto operation = [] {
    // One address: a second only repeats the same five runs.
    const std::set<Ipv4Address> wanted{*Ipv4Address::parse("203.0.113.7")};
    return sync_direct_host_routes(wanted, "192.168.1.1", "en0", "utun4") ? 0 : 1;
  };
  const auto recover = [] { return bool(remove_direct_host_routes()); };
  kill_at_every_step(operation, recover, [&](std::size_t step) {
    EXPECT_EQ(mac_.world().routes, start) << "killed at step " << step;
    EXPECT_FALSE(exists(kDirectIpsFile)) << step;
  });
}

TEST_F(RoutingCrashTest, TheGuardRouteIsUndoneAfterAKillAtAnyStep) {
  const std::vector<sim::Route> start = mac_.world().routes;
  // The same function sets and removes the guard, so recovery is the ordinary call with false.
  const auto operation = [] { return set_virtual_guard_route(true) ? 0 : 1; };
  const auto recover = [] { return bool(set_virtual_guard_route(false)); };
  kill_at_every_step(operation, recover, [&](std::size_t step) {
    EXPECT_EQ(mac_.world().routes, start) << "killed at step " << step;
    EXPECT_FALSE(exists(kVirtualGuardFile)) << step;
  });
}

TEST_F(RoutingCrashTest, ScopedDefaultRemovalFinishesAfterAKillAtAnyStep) {
  // Taken before the two scoped routes are added, so here the expected end is a table without
  // them: recovery completes the removal and does not bring the routes back.
  const std::vector<sim::Route> start = mac_.world().routes;
  mac_.change([](sim::World& w) {
    w.routes.push_back({"default", "192.168.1.1", "UGScI", "utun89", ""});
    w.routes.push_back({"default", "192.168.1.1", "UGScI", "utun7", ""});
  });
  const auto operation = [] {
    // Written inside the operation because recovery deletes the file, so each replay needs a new
    // one. The unnamed stream is destroyed at the end of this statement, which flushes and closes
    // the file before the removal starts.
    std::ofstream(routing_file_on_disk(kScopedRoutesFile))
        << R"([{"gateway":"192.168.1.1","interface":"utun7"},{"gateway":"192.168.1.1","interface":"utun89"}])";
    return remove_scoped_default_routes() ? 0 : 1;
  };
  const auto recover = [] { return bool(remove_scoped_default_routes()); };
  kill_at_every_step(operation, recover, [&](std::size_t step) {
    EXPECT_EQ(mac_.world().routes, start) << "killed at step " << step;
    EXPECT_FALSE(exists(kScopedRoutesFile)) << step;
  });
}

TEST_F(RoutingCrashTest, ResolverFileRemovalFinishesAfterAKillAtAnyStep) {
  const std::filesystem::path folder = mac_.root() / "etc/resolver";
  std::filesystem::create_directories(folder);
  const auto operation = [] {
    // Applying and removing form one operation, so kills land in both halves: while the files are
    // being put in place and while they are being taken away.
    const bool ok = apply_resolver_files({"corp.example", "ru"}, routing_file_on_disk(kResolversFile)) &&
                    remove_resolver_files();
    return ok ? 0 : 1;
  };
  const auto recover = [] { return bool(remove_resolver_files()); };
  kill_at_every_step(operation, recover, [&](std::size_t step) {
    // is_empty throws if the folder is missing, so recovery has to clear the files and leave
    // etc/resolver itself in place.
    EXPECT_TRUE(std::filesystem::is_empty(folder)) << "killed at step " << step;
    EXPECT_FALSE(exists(kResolversFile)) << step;
  });
}

}  // namespace
}  // namespace brivel::domain_routing::service
