// The service programs' texts, checked against the layouts of captured macOS output (ifconfig utunN,
// launchctl print system/LABEL, a userspace tunnel's get=1 reply) written with our own values.
// Where no captured output exists, the texts follow the real programs' known behaviour: curl's
// "curl: (N) ..." lines as its source words them, open's "Unable to find application ...",
// launchctl's "Bootstrap failed: N: ..." / "Boot-out failed: N: ..." / "Bad request." lines,
// ifconfig's "interface X does not exist", and one "SETTING = value" line per value for drweb-ctl
// cfshow (its exact layout is Dr.Web's; the product only looks for such a line).
#include "sim/service_formats.h"

#include <algorithm>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

namespace brivel::sim {
namespace {

TEST(CurlFormat, ErrorLinesNameTheHostPortAndTimeLimit) {
  const struct {
    int code;
    std::string line;
  } cases[] = {
      {6, "curl: (6) Could not resolve host: example.com\n"},
      {7, "curl: (7) Failed to connect to example.com port 443 after 0 ms: Couldn't connect to server\n"},
      {28, "curl: (28) Operation timed out after 4000 milliseconds with 0 bytes received\n"},
      {60, "curl: (60) SSL certificate problem: unable to get local issuer certificate\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(formats::curl_error(c.code, "example.com", 443, 4000), c.line);
}

TEST(IfconfigFormat, PrintsAUtunAsMacOsDoes) {
  // The layout of "ifconfig utun0" with a VPN up, with our own values.
  EXPECT_EQ(formats::ifconfig_utun(NetworkInterface{"utun4", 1420, "10.8.1.2", "0xffffffff"}),
            "utun4: flags=8051<UP,POINTOPOINT,RUNNING,MULTICAST> mtu 1420\n"
            "\tinet 10.8.1.2 --> 10.8.1.2 netmask 0xffffffff \n");
}

TEST(LaunchctlFormat, PrintsAJobInLaunchctlsLayout) {
  // The layout of "launchctl print system/LABEL" for a loaded LaunchDaemon (tab indents, blocks
  // separated by empty lines), with our own values; launchctl prints more blocks after these.
  LaunchdJob job;
  job.label = "local.brivel.domain-routing";
  job.plist = "/Library/LaunchDaemons/local.brivel.domain-routing.plist";
  job.program_arguments = {"/Library/Application Support/Brivel Routing/brivel", "--domain-routing-daemon", "501"};
  job.stderr_path = "/Library/Application Support/Brivel Routing/service.log";
  job.throttle_interval = 5;
  job.exit_timeout = 10;
  job.runs = 2;
  job.pid = 4242;
  job.exited = true;
  job.last_signal = 9;
  EXPECT_EQ(formats::launchctl_print(job),
            "system/local.brivel.domain-routing = {\n"
            "\tactive count = 1\n"
            "\tpath = /Library/LaunchDaemons/local.brivel.domain-routing.plist\n"
            "\ttype = LaunchDaemon\n"
            "\tstate = running\n"
            "\n"
            "\tprogram = /Library/Application Support/Brivel Routing/brivel\n"
            "\targuments = {\n"
            "\t\t/Library/Application Support/Brivel Routing/brivel\n"
            "\t\t--domain-routing-daemon\n"
            "\t\t501\n"
            "\t}\n"
            "\n"
            "\tstderr path = /Library/Application Support/Brivel Routing/service.log\n"
            "\tdefault environment = {\n"
            "\t\tPATH => /usr/bin:/bin:/usr/sbin:/sbin\n"
            "\t}\n"
            "\n"
            "\tenvironment = {\n"
            "\t\tXPC_SERVICE_NAME => local.brivel.domain-routing\n"
            "\t}\n"
            "\n"
            "\tdomain = system\n"
            "\tminimum runtime = 5\n"
            "\texit timeout = 10\n"
            "\truns = 2\n"
            "\tpid = 4242\n"
            "\tlast terminating signal = Killed: 9\n"
            "}\n");
  job.pid = 0;
  job.runs = 0;
  job.exited = false;
  const std::string idle = formats::launchctl_print(job);
  EXPECT_NE(idle.find("\tactive count = 0\n"), std::string::npos);
  EXPECT_NE(idle.find("\tstate = not running\n"), std::string::npos);
  EXPECT_NE(idle.find("\truns = 0\n\tlast exit code = (never exited)\n}\n"), std::string::npos);
}

// The keys of a UAPI reply in order, one per line up to the empty line that ends it.
std::vector<std::string> uapi_keys(const std::string& reply) {
  std::vector<std::string> keys;
  std::istringstream lines(reply);
  for (std::string line; std::getline(lines, line) && !line.empty();) keys.push_back(line.substr(0, line.find('=')));
  return keys;
}

TEST(UapiFormat, FollowsTheTunnelsGetReplyLayout) {
  const std::string ours = formats::uapi_get({{"aa", "203.0.113.10:51820", {"0.0.0.0/0"}}, {"bb", "", {}}});
  ASSERT_TRUE(ours.ends_with("\nerrno=0\n\n"));
  const std::vector<std::string> keys = uapi_keys(ours);
  // Interface keys first, then each peer's block opened by its public key, errno last.
  EXPECT_EQ(keys.front(), "private_key");
  EXPECT_EQ(keys[1], "listen_port");
  EXPECT_EQ(std::count(keys.begin(), keys.end(), "public_key"), 2);
  EXPECT_EQ(std::count(keys.begin(), keys.end(), "endpoint"), 1);  // a peer without one prints none
  // Only keys a userspace tunnel prints in its get reply (AmneziaWG adds its obfuscation keys).
  const std::set<std::string> known = {"private_key", "listen_port", "fwmark", "public_key", "preshared_key",
                                       "protocol_version", "endpoint", "last_handshake_time_sec",
                                       "last_handshake_time_nsec", "tx_bytes", "rx_bytes",
                                       "persistent_keepalive_interval", "allowed_ip", "errno", "jc", "jmin", "jmax",
                                       "s1", "s2", "h1", "h2", "h3", "h4"};
  for (const std::string& key : keys) EXPECT_TRUE(known.count(key)) << key;
}

}  // namespace
}  // namespace brivel::sim
