// scutil --dns of the simulated Mac: macOS's layout, and the configuration built from the store and
// /etc/resolver.
#include "sim/dns_configuration.h"

#include <fstream>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "control/tool_runner.h"
#include "sim/fixture.h"
#include "sim/scenarios.h"

namespace brivel::sim {
namespace {

using namespace std::chrono_literals;

// The layout of macOS 13 and later (our own values): key columns padded to "domain   : ",
// "search domain[N] : " and "nameserver[N] : " unpadded, "if_index : N (name)", a reach line with
// its hexadecimal flags, no order line on the default resolver, an empty line after each resolver.
TEST(ScutilDnsFormat, PrintsResolversInMacOSLayout) {
  // The resolvers are built by hand, so this test covers only the printing and the parsing of one
  // resolver file; no simulated tool runs. Each aggregate goes by position, so a new or moved
  // field in DnsResolver shifts the values here.
  DnsConfiguration configuration;
  configuration.main = {
      DnsResolver{"", {}, {"10.20.0.53", "10.20.0.54"}, "", "", "", "utun5", "Supplemental, Request A records",
                  "0x00000002 (Reachable)", "100000"},
      DnsResolver{"", {"home.example"}, {"192.168.1.1"}, "", "", "", "en0", "Request A records", "0x00000002 (Reachable)", ""},
      DnsResolver{"local", {}, {}, "", "mdns", "5", "", "Request A records", "0x00000000 (Not Reachable)", "300000"},
      parse_resolver_file("brivel-corp.test", "domain corp.test\nnameserver 127.0.0.1\nport 15453\nsearch_order 1\ntimeout 2\n"),
  };
  // Scoped resolvers print under their own heading and are numbered from #1 again, not on from #4.
  configuration.scoped = {
      DnsResolver{"", {"corp.example"}, {"10.20.0.53"}, "", "", "", "utun5", "Scoped, Request A records", "0x00000002 (Reachable)", ""}};
  // The whole text is compared, so spacing, line order and blank lines are all pinned. An empty
  // field leaves no line: the "local" resolver prints neither nameserver nor if_index. The index
  // is not in the values above; it comes from the interface name, en0 giving 6 and utun5 giving
  // 25.
  EXPECT_EQ(formats::scutil_dns(configuration),
            "DNS configuration\n"
            "\n"
            "resolver #1\n"
            "  nameserver[0] : 10.20.0.53\n"
            "  nameserver[1] : 10.20.0.54\n"
            "  if_index : 25 (utun5)\n"
            "  flags    : Supplemental, Request A records\n"
            "  reach    : 0x00000002 (Reachable)\n"
            "  order    : 100000\n"
            "\n"
            "resolver #2\n"
            "  search domain[0] : home.example\n"
            "  nameserver[0] : 192.168.1.1\n"
            "  if_index : 6 (en0)\n"
            "  flags    : Request A records\n"
            "  reach    : 0x00000002 (Reachable)\n"
            "\n"
            "resolver #3\n"
            "  domain   : local\n"
            "  options  : mdns\n"
            "  timeout  : 5\n"
            "  flags    : Request A records\n"
            "  reach    : 0x00000000 (Not Reachable)\n"
            "  order    : 300000\n"
            "\n"
            "resolver #4\n"
            "  domain   : corp.test\n"
            "  nameserver[0] : 127.0.0.1\n"
            "  port     : 15453\n"
            "  timeout  : 2\n"
            "  flags    : Request A records\n"
            "  reach    : 0x00030002 (Reachable,Local Address,Directly Reachable Address)\n"
            "  order    : 1\n"
            "\n"
            "DNS configuration (for scoped queries)\n"
            "\n"
            "resolver #1\n"
            "  search domain[0] : corp.example\n"
            "  nameserver[0] : 10.20.0.53\n"
            "  if_index : 25 (utun5)\n"
            "  flags    : Scoped, Request A records\n"
            "  reach    : 0x00000002 (Reachable)\n"
            "\n");
}

// Feeds the parser text with no domain line, two nameservers, a trailing comment and an unknown
// word, and checks that the good lines still come through.
TEST(ResolverFile, ReadsResolverFiveKeywords) {
  const DnsResolver parsed = parse_resolver_file(
      "corp.test", "# comment\nnameserver 10.0.0.1\nnameserver 10.0.0.2 # second\nsearch a.test b.test\noptions ndots:2\nbogus\n");
  // Without a domain line the name passed as first argument becomes the domain. In the test above
  // the text had one, so corp.test won over brivel-corp.test.
  EXPECT_EQ(parsed.domain, "corp.test");
  EXPECT_EQ(parsed.nameservers, (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
  EXPECT_EQ(parsed.search, (std::vector<std::string>{"a.test", "b.test"}));
  EXPECT_EQ(parsed.options, "ndots:2");
  EXPECT_EQ(parsed.reach, "0x00000002 (Reachable)");
}

class ScutilDnsTest : public ::testing::Test {
 protected:
  // A failed run is reported but does not stop the test; the empty text returned then fails the
  // caller's own searches, which print what they got.
  std::string scutil_dns() {
    Result<control::ToolOutput> output = control::run_tool("/usr/sbin/scutil", {"--dns"}, 10s);
    EXPECT_TRUE(output && output->success()) << (output ? output->err : output.error().chain());
    return output ? output->out : "";
  }
  // GoogleTest builds a new fixture object for each test, so files and store values written by one
  // test do not reach the next.
  SysrootFixture mac_;
};

TEST_F(ScutilDnsTest, BuildsTheListFromTheStoreAndResolverFiles) {
  ASSERT_TRUE(publish_wifi_store());
  ASSERT_TRUE(publish_cisco_store());
  // The corporate VPN claims every name: a match-all supplemental entry.
  plist::Array servers;
  for (std::string_view server : kCiscoDnsServers) servers.emplace_back(std::string(server));
  // Written after publish_cisco_store, so this is the value left under the service's DNS key.
  ASSERT_TRUE(put_store_value(fmt::format("State:/Network/Service/{}/DNS", kCiscoServiceId),
                              plist::Dictionary{{"ServerAddresses", servers},
                                                {"SupplementalMatchDomains", plist::Array{plist::Value(std::string())}}}));
  // The folder has to come first: an ofstream does not create directories and would fail without a
  // word.
  std::filesystem::create_directories(mac_.root() / "etc/resolver");
  // The stream is a temporary, closed at the end of this statement, so the file is complete before
  // scutil runs.
  std::ofstream(mac_.root() / "etc/resolver/brivel-corp.test")
      << "domain corp.test\nnameserver 127.0.0.1\nport 15453\nsearch_order 1\ntimeout 2\n";
  // A directory among the resolver files must be passed over, not read as a resolver; the search
  // for "folder" below checks it.
  std::filesystem::create_directory(mac_.root() / "etc/resolver/folder");

  const std::string text = scutil_dns();
  const std::size_t scoped = text.find("DNS configuration (for scoped queries)\n\n");
  // Must stop the test here: with npos, the later text.substr(scoped) would throw.
  ASSERT_NE(scoped, std::string::npos) << text;
  const std::string main = text.substr(0, scoped);
  EXPECT_TRUE(main.starts_with("DNS configuration\n\nresolver #1\n  nameserver[0] : 10.20.0.53\n  nameserver[1] : 10.20.0.54\n"
                               "  if_index : 25 (utun5)\n  flags    : Supplemental, Request A records\n"))
      << main;
  // The Wi-Fi resolver carries no Supplemental flag and comes second, behind the VPN's match-all
  // entry.
  EXPECT_NE(main.find("resolver #2\n  nameserver[0] : 192.168.1.1\n  if_index : 6 (en0)\n  flags    : Request A records\n"),
            std::string::npos)
      << main;
  // Found by content, not by number, so the file's resolver may stand anywhere in the main list.
  EXPECT_NE(main.find("  domain   : corp.test\n  nameserver[0] : 127.0.0.1\n  port     : 15453\n"), std::string::npos) << main;
  EXPECT_EQ(main.find("folder"), std::string::npos);
  // Scoped: the primary service first, then the VPN.
  EXPECT_EQ(text.substr(scoped),
            "DNS configuration (for scoped queries)\n\n"
            "resolver #1\n  nameserver[0] : 192.168.1.1\n  if_index : 6 (en0)\n  flags    : Scoped, Request A records\n"
            "  reach    : 0x00000002 (Reachable)\n\n"
            "resolver #2\n  nameserver[0] : 10.20.0.53\n  nameserver[1] : 10.20.0.54\n  if_index : 25 (utun5)\n"
            "  flags    : Scoped, Request A records\n  reach    : 0x00000002 (Reachable)\n\n");
}

TEST_F(ScutilDnsTest, ALinkedResolverFolderStaysInsideTheSysroot) {
  // A link planted as /etc/resolver resolves inside the simulated Mac (to its own /etc, which
  // holds only hosts), never to the host's /etc.
  std::filesystem::create_symlink("/etc", mac_.root() / "etc/resolver");
  const std::string text = scutil_dns();
  // A resolver takes its domain from its file name, so a listed "hosts" shows that the link was
  // followed, and a "passwd" would show that the host's folder had been read.
  EXPECT_NE(text.find("domain   : hosts"), std::string::npos) << text;
  EXPECT_EQ(text.find("domain   : passwd"), std::string::npos) << text;
}

}  // namespace
}  // namespace brivel::sim
