/*
 * Checks the two line readers on literal text, and the functions that run tools against replies
 * registered in a fake runner. Each reply is tied to a program and its exact arguments, so the
 * tests also pin the command lines. The recorded calls show which programs were started.
 */
#include "network/dns_lookup.h"

#include <gtest/gtest.h>

#include "control/fake_tool_runner.h"
#include "platform/tools.h"

namespace brivel::network {
namespace {

using control::FakeToolRunner;
using Addresses = std::vector<std::string>;

const std::vector<std::string> kDigArgs = {"@10.0.0.53", "-p", "53", "intranet.corp.lan", "A", "+time=2", "+tries=2", "+short"};

TEST(UsableDigIpv4, KeepsOnlyRoutableDottedAddresses) {
  const struct {
    std::string line;
    std::optional<std::string> address;
  } cases[] = {
      {"10.0.0.2", "10.0.0.2"},          {"  10.0.0.2 \r", "10.0.0.2"},  {"intranet.corp.lan.", std::nullopt},
      {"0.0.0.0", std::nullopt},         {"127.0.0.1", std::nullopt},    {"127.255.0.1", std::nullopt},
      {"224.0.0.1", std::nullopt},       {"239.1.1.1", std::nullopt},    {"240.0.0.1", "240.0.0.1"},
      {"10.0.0.02", std::nullopt},       {"10.0.0", std::nullopt},       {"2001:db8::1", std::nullopt},
      {"1.2.3.4 ", "1.2.3.4"},           {"", std::nullopt},             {";; communications error", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(usable_dig_ipv4(c.line), c.address) << '"' << c.line << '"';
}

TEST(DscacheIpv4Addresses, ReadsIpAddressLinesInOrder) {
  const std::string output =
      "name: intranet.corp.lan\nipv6_address: 2001:db8::1\n\nname: intranet.corp.lan\nip_address: 10.0.0.9\n"
      "ip_address: 127.0.0.1\n ip_address: 10.0.0.1\nip_address: bad\nip_address: 10.0.0.3\r\n";
  EXPECT_EQ(dscache_ipv4_addresses(output), (Addresses{"10.0.0.9", "127.0.0.1", "10.0.0.3"}));
  EXPECT_EQ(dscache_ipv4_addresses(""), Addresses{});
}

class DigTest : public ::testing::Test {
 protected:
  FakeToolRunner tools_;
  // Declared after tools_, which it refers to: members are built in this order and destroyed in
  // reverse.
  control::ScopedToolRunner installed_{tools_};
};

TEST_F(DigTest, SortsByTextAndDropsRepeats) {
  tools_.reply(std::string(tools::kDig), kDigArgs,
               FakeToolRunner::exited(0, "web.corp.lan.\n10.0.0.2\n10.0.0.10\n10.0.0.2\n127.0.0.1\n"));
  EXPECT_EQ(resolve_with_dig("intranet.corp.lan", "10.0.0.53", 53), (Addresses{"10.0.0.10", "10.0.0.2"}));
}

TEST_F(DigTest, ReportsEmptyAnswersAndFailedRuns) {
  // Dig succeeds here, but both addresses are filtered out, so the empty list itself becomes the
  // error.
  tools_.reply(std::string(tools::kDig), kDigArgs, FakeToolRunner::exited(0, "0.0.0.0\n127.0.0.1\n"));
  EXPECT_EQ(resolve_with_dig("intranet.corp.lan", "10.0.0.53", 53).error().chain(),
            "DNS 10.0.0.53:53 не вернул IPv4 для intranet.corp.lan");

  FakeToolRunner failing;
  // Takes over from the fixture's runner until the end of the test; being declared after failing,
  // it is destroyed first.
  control::ScopedToolRunner scoped(failing);
  failing.reply(std::string(tools::kDig), kDigArgs,
                FakeToolRunner::exited(9, ";; communications error to 10.0.0.53#53: timed out\n"));
  EXPECT_EQ(resolve_with_dig("intranet.corp.lan", "10.0.0.53", 53).error().chain(),
            "Не удалось разрешить intranet.corp.lan через DNS 10.0.0.53:53: /usr/bin/dig (exit status: 9): "
            ";; communications error to 10.0.0.53#53: timed out");
}

TEST_F(DigTest, RefusesANameDigWouldReadAsAnOptionWithoutRunningIt) {
  // "localhost" is refused as well, although dig would not take it for an option.
  for (std::string name : {"-f/etc/passwd", "+tcp", "@8.8.8.8", "localhost", "a b.lan", ""}) {
    Result<Addresses> refused = resolve_with_dig(name, "10.0.0.53", 53);
    ASSERT_FALSE(refused) << name;
    // display() shows just the outer context, without the cause that chain() would append.
    EXPECT_EQ(refused.error().display(), "Не удалось разрешить " + name + " через DNS 10.0.0.53:53");
  }
  EXPECT_TRUE(tools_.calls().empty());
}

TEST_F(DigTest, FlushStopsAtTheFirstFailure) {
  tools_.reply(std::string(tools::kDscacheutil), {"-flushcache"}, FakeToolRunner::exited(0));
  tools_.reply(std::string(tools::kKillall), {"-HUP", "mDNSResponder"}, FakeToolRunner::exited(0));
  ASSERT_TRUE(flush_dns_cache());
  EXPECT_EQ(tools_.calls().size(), 2u);

  FakeToolRunner failing;
  control::ScopedToolRunner scoped(failing);
  failing.reply(std::string(tools::kDscacheutil), {"-flushcache"}, FakeToolRunner::exited(1, "", "denied"));
  EXPECT_EQ(flush_dns_cache().error().chain(), "/usr/bin/dscacheutil (exit status: 1): denied");
  // A single recorded call shows that killall was not started after dscacheutil failed.
  EXPECT_EQ(failing.calls().size(), 1u);
}

}  // namespace
}  // namespace brivel::network
