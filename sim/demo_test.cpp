// The demo Mac as the run command makes it: what the routing service and the application look for,
// and a tunnel whose control socket answers until the demo is stopped.
#include "sim/demo.h"

#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/plist.h"
#include "platform/unique_fd.h"
#include "sim/fixture.h"
#include "sim/launchd.h"

namespace brivel::sim {
namespace {

std::string read_file(const std::filesystem::path& path) {
  std::stringstream text;
  text << std::ifstream(path).rdbuf();
  return text.str();
}

std::string plist_string(const std::filesystem::path& path, std::string_view key) {
  Result<plist::Value> value = plist::parse(read_file(path));
  if (!value || value->find(key) == nullptr || value->find(key)->as_string() == nullptr) return "";
  return *value->find(key)->as_string();
}

// The tunnel's answer to get=1, or "" when nothing answers.
std::string ask_tunnel(const std::filesystem::path& socket_path) {
  platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return "";
  (void)::send(fd.get(), "get=1\n\n", 7, MSG_NOSIGNAL);
  std::string reply;
  char buffer[512];
  for (ssize_t got; (got = ::recv(fd.get(), buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, static_cast<std::size_t>(got));
  return reply;
}

TEST(DemoMac, HasWhatTheProgramLooksForAndStopsCleanly) {
  SysrootFixture mac;
  const std::filesystem::path root = mac.root();
  const std::string sim = SysrootFixture::program_file().string();
  const std::string demo = sim + " demo '" + root.string() + "' --app " + sim + " > /dev/null 2>&1";
  ASSERT_EQ(std::system(demo.c_str()), 0);

  EXPECT_EQ(plist_string(root / "System/Library/CoreServices/SystemVersion.plist", "ProductVersion"), "26.1");
  EXPECT_EQ(plist_string(root / "Applications/Brivel.app/Contents/Info.plist", "CFBundleIdentifier"), "local.pathmere.app");
  EXPECT_TRUE(std::filesystem::is_regular_file(root / "Applications/Brivel.app/Contents/MacOS/pathmere"));
  EXPECT_EQ(plist_string(root / "Applications/Cisco/Cisco Secure Client.app/Contents/Info.plist", "CFBundleIdentifier"),
            "com.cisco.secureclient.gui");
  EXPECT_TRUE(std::filesystem::is_regular_file(root / "Applications/AmneziaVPN.app/Contents/Resources/AppIcon.png"));
  EXPECT_TRUE(std::filesystem::is_directory(root / "Library/LaunchDaemons"));
  if (const passwd* account = ::getpwuid(501)) {
    EXPECT_TRUE(std::filesystem::is_directory(root / "Users" / account->pw_name / "Library/Application Support"));
  }
  const World world = mac.world();
  EXPECT_EQ(world.apps.size(), 2u);
  ASSERT_EQ(world.launchd_jobs.size(), 1u);

  // The tunnel process answers once its launchd job has started it.
  std::string reply;
  for (int tries = 0; tries < 300 && reply.empty(); ++tries) {
    reply = ask_tunnel(root / "var/run/amneziawg/utun4.sock");
    if (reply.empty()) ::usleep(10'000);
  }
  EXPECT_NE(reply.find("\nendpoint=203.0.113.10:51820\n"), std::string::npos) << reply;

  // Making the demo again replaces the running tunnel instead of adding one.
  ASSERT_EQ(std::system(demo.c_str()), 0);
  ASSERT_EQ(mac.world().launchd_jobs.size(), 1u);
  const LaunchdJob tunnel = mac.world().launchd_jobs.front();
  EXPECT_FALSE(same_process(world.launchd_jobs.front().supervisor_pid, world.launchd_jobs.front().supervisor_start));

  ASSERT_EQ(std::system((sim + " stop '" + root.string() + "'").c_str()), 0);
  EXPECT_FALSE(same_process(tunnel.supervisor_pid, tunnel.supervisor_start));
  EXPECT_TRUE(mac.world().launchd_jobs.empty());
}

// The access checks' control requests, as the application sends them, get a healthy Mac's answer
// from the demo; `access-checks refused` cuts them off and `answered` brings them back.
TEST(DemoMac, AnswersTheAccessChecksUntilTheyAreRefused) {
  SysrootFixture mac;
  const std::string sim = SysrootFixture::program_file().string();
  const std::string root = "'" + mac.root().string() + "'";
  ASSERT_EQ(std::system((sim + " demo " + root + " > /dev/null 2>&1").c_str()), 0);
  const auto exit_code = [&](std::string_view url) {
    const std::string curl = root + "/usr/bin/curl -q -4 --noproxy '*' --head --silent --output /dev/null "
                                    "--connect-timeout 3 --max-time 4 " + std::string(url);
    const int status = std::system(curl.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  const struct {
    const char* setting;
    int code;
  } rows[] = {{nullptr, 0}, {"refused", 7}, {"answered", 0}};
  for (const auto& row : rows) {
    if (row.setting) {
      ASSERT_EQ(std::system((sim + " access-checks " + root + " " + row.setting).c_str()), 0);
    }
    for (const char* url : {"https://1.1.1.1/cdn-cgi/trace", "https://one.one.one.one/cdn-cgi/trace"}) {
      EXPECT_EQ(exit_code(url), row.code) << url << " after " << (row.setting ? row.setting : "the demo");
    }
  }
  // Any other address still finds nothing to answer it.
  EXPECT_EQ(exit_code("https://203.0.113.99/cdn-cgi/trace"), 7);
  EXPECT_NE(std::system((sim + " access-checks " + root + " maybe 2>/dev/null").c_str()), 0);
  ASSERT_EQ(std::system((sim + " stop " + root).c_str()), 0);
}

// A test that makes the demo in its own process (the tunnel's supervisor is then a fork of the test,
// not of the sim's program) ends it with stop_demo as well.
TEST(DemoMac, MadeInTheCallersOwnProcessStopsToo) {
  SysrootFixture mac;
  ASSERT_TRUE(make_demo_mac(mac.root(), {SysrootFixture::program_file(), std::nullopt, std::nullopt}));
  ASSERT_EQ(mac.world().launchd_jobs.size(), 1u);
  const LaunchdJob tunnel = mac.world().launchd_jobs.front();
  stop_demo(mac.root(), SysrootFixture::program_file());
  EXPECT_FALSE(same_process(tunnel.supervisor_pid, tunnel.supervisor_start));
  EXPECT_TRUE(mac.world().launchd_jobs.empty());
}

}  // namespace
}  // namespace brivel::sim
