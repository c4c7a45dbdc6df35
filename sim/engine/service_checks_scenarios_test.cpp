// The connectivity probes and the Dr.Web exception against the simulated Mac's curl and drweb-ctl.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "connectivity/connectivity_probes.h"
#include "domain_routing/compatibility/drweb_exception.h"
#include "domain_routing/routing_folder.h"
#include "sim/fixture.h"
#include "sim/scenarios.h"

namespace brivel::sim {
namespace {

// Runs the production connectivity probe and Dr.Web exception code against a simulated Mac, then
// compares the outcome with the world it leaves behind. Each test shapes the world through
// change(), calls the real function and reads back the result. The Dr.Web test is one sequence
// whose steps lean on each other: the removal needs the rule the addition made, and the last
// refusal needs the tool's mode loosened after both have succeeded.
TEST(ConnectivityScenario, TellsAMissingNameFromAMissingNetwork) {
  SysrootFixture mac;
  mac.change([](World& w) {
    add_wifi(w);
    w.curl_rules = {CurlRule{"https://1.1.1.1/cdn-cgi/trace", "", "", 0, "", 0}};  // the name: no rule, exit 6
  });
  const connectivity::ConnectivityResult result = connectivity::probe_connectivity_now();
  EXPECT_EQ(result.ip_status, connectivity::ProbeStatus::Answered);
  EXPECT_EQ(result.name_status, connectivity::ProbeStatus::NameNotResolved);
  EXPECT_TRUE(result.network_stable);

  // Replaces the whole rule list, so the same address that answered with exit 0 now ends with
  // curl's exit 60.
  mac.change([](World& w) { w.curl_rules = {CurlRule{"https://1.1.1.1/cdn-cgi/trace", "", "", 60, "", 0}}; });
  EXPECT_EQ(connectivity::probe_connectivity_now().ip_status, connectivity::ProbeStatus::HttpsFailed);  // certificate
}

TEST(DrwebScenario, AddsAndRemovesTheExceptionThroughTheControlTool) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the control tool must be root-owned";
  SysrootFixture mac;
  mac.change([](World& w) {
    w.drweb_whitelist = {"{\"/Applications/Other.app\", *, *}"};
    w.drweb_delay_ms = 300;
  });
  std::filesystem::create_directories(mac.root() / "Library/Application Support/Brivel Routing");
  // The tool as a root-owned script inside the Mac that plays the simulated drweb-ctl, reached through
  // a link as Dr.Web installs it.
  const std::filesystem::path tool = mac.root() / "Library/Application Support/DrWeb/drweb-ctl";
  std::filesystem::create_directories(tool.parent_path());
  // exec -a starts the fixture's program with drweb-ctl as its argv[0], and "$@" hands over the
  // arguments unchanged.
  std::ofstream(tool) << "#!/bin/bash\nexec -a drweb-ctl '" << SysrootFixture::program_file().string() << "' \"$@\"\n";
  ::chmod(tool.c_str(), 0755);
  std::filesystem::create_directories(mac.root() / "usr/local/bin");
  // The link target is written as the simulated Mac sees it, without the root prefix.
  std::filesystem::create_symlink("/Library/Application Support/DrWeb/drweb-ctl", mac.root() / "usr/local/bin/drweb-ctl");

  using namespace domain_routing::compatibility;
  Result<void> added = add_drweb_exception();
  ASSERT_TRUE(added) << added.error().chain();
  // One entry was there before, so two means the addition kept it.
  EXPECT_EQ(mac.world().drweb_whitelist.size(), 2u);
  EXPECT_TRUE(std::filesystem::exists(mac.root() / "Library/Application Support/Brivel Routing/drweb-rule.json"));
  Result<void> removed = remove_drweb_exception();
  ASSERT_TRUE(removed) << removed.error().chain();
  EXPECT_EQ(mac.world().drweb_whitelist, std::vector<std::string>{"{\"/Applications/Other.app\", *, *}"});
  EXPECT_FALSE(std::filesystem::exists(mac.root() / "Library/Application Support/Brivel Routing/drweb-rule.json"));

  ::chmod(tool.c_str(), 0775);
  // Mode 0775 adds group write. The call count is taken first to show that the refusal comes
  // before any simulated command runs.
  const std::size_t calls = mac.world().calls.size();
  Result<void> unsafe = add_drweb_exception();
  ASSERT_FALSE(unsafe);
  EXPECT_EQ(unsafe.error().chain(), "Небезопасные права утилиты Dr.Web; настройте исключение для обработчика вручную");
  EXPECT_EQ(mac.world().calls.size(), calls);
}

}  // namespace
}  // namespace brivel::sim
