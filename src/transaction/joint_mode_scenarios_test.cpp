// The joint modes in process over the simulated Mac, for what the whole-program scenarios cannot
// set up from outside: a journal that cannot be read at all.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "sim/fixture.h"
#include "sim/pf.h"
#include "sim/scenarios.h"
#include "transaction/joint_mode.h"
#include "transaction/journal_store.h"

namespace brivel::transaction {
namespace {

TEST(JointModeScenario, AJournalThatCannotBeReadIsNeverReportedAsReset) {
  if (geteuid() != 0) GTEST_SKIP() << "the journal folders must be root's";
  sim::SysrootFixture mac;
  ASSERT_TRUE(sim::make_demo_world(mac.root()));
  mac.change([](sim::World& world) {
    world.curl_rules = {sim::CurlRule{"https://1.1.1.1/cdn-cgi/trace", "", "", 0, "", 0}};
  });
  std::filesystem::create_directories(mac.root() / "Library/Application Support");
  const std::filesystem::path folder = journal_dir(501).value();
  // Something that is not a journal where the journal belongs.
  ASSERT_EQ(::mkfifo((folder / "state.json").c_str(), 0600), 0);
  config::Config profile;
  profile.vpn_hosts = {std::string(sim::kCiscoServer)};
  const JointPorts ports{
      .resolve_cisco_server = [](std::string_view) -> Result<std::vector<std::string>> { return fail("not asked"); },
      .connected_server_ipv4 = [](std::string_view) -> Result<std::string> { return fail("not asked"); },
      .wait_direct_zones_confirmed = []() -> Result<void> { return fail("not asked"); },
  };

  // "on" (the tunnel is up): the failure and the second read's failure, no reset marker.
  Result<void> on = switch_together(501, profile, false, ports);
  ASSERT_FALSE(on);
  const std::string refused = "Ожидался обычный файл /Library/Application Support/Pathmere/501/state.json";
  EXPECT_EQ(on.error().display(), refused + "\nСброс не завершён: " + refused);

  // "join" without the tunnel: the read's error is what it returns.
  mac.change([](sim::World& world) { std::erase(world.processes, std::string(sim::kAmneziaProcess)); });
  Result<void> joined = join_cisco_session(501, profile, ports);
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().display(), refused);
  EXPECT_TRUE(std::filesystem::is_fifo(folder / "state.json"));
}

}  // namespace
}  // namespace brivel::transaction
