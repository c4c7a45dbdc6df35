/*
 * Drives the login tracker through successive refreshes with a scripted resolver and a clock that
 * the tests move by hand. The fixture keeps one tracker per test, so each refresh builds on the
 * one before it. Tests then look at three things: which names were asked, which gateways came back
 * and what the status line says. The list of asked names is shared by the whole program and has to
 * be emptied before each test.
 */
#include "domain_routing/pass/login_tracker.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace brivel::domain_routing::pass {
namespace {

using namespace std::chrono_literals;

// The first line carries the service's state, and the server can be replaced by a name to imitate
// a status without an IPv4 address. Doubled braces are how fmt prints a single one.
std::string status_text(std::string_view state, std::string_view server = "203.0.113.9") {
  return fmt::format(
      "{}\nExtended Status <dictionary> {{\n  IPv4 : <dictionary> {{\n    InterfaceName : utun7\n"
      "    ServerAddress : {}\n  }}\n  Status : 2\n}}\n",
      state, server);
}

// Answers by name: "bad" fails, "v6" gives no IPv4, others an address of their own.
std::vector<std::string> resolved;
// ServerResolver is a plain function pointer and cannot carry captured state, so the calls are
// recorded in a list outside the fixture.
Result<std::vector<std::string>> scripted(std::string_view host) {
  resolved.emplace_back(host);
  if (host == "bad.example") return fail("dig: no servers could be reached");
  if (host == "v6.example") return std::vector<std::string>{"2001:db8::1"};
  return std::vector<std::string>{host == "a.example" ? "198.51.100.1" : host == "b.example" ? "198.51.100.2"
                                                                                             : "198.51.100.3"};
}

class LoginTrackerTest : public ::testing::Test {
 protected:
  LoginTrackerTest() { resolved.clear(); }
  Result<std::set<std::string>> refresh(const std::vector<std::string>& hosts, std::string_view state = "Disconnected") {
    return refresh_login_preparation(tracker_, hosts, status_text(state), now_, scripted);
  }
  std::string line() const {
    auto d = describe_login_preparation(tracker_);
    return d ? fmt::format("{}|{}", d->ready, d->message) : "none";
  }
  LoginTracker tracker_;
  Instant now_{std::chrono::hours(5)};
};

TEST_F(LoginTrackerTest, ResolvesOneHostPerPassUntilAllAreReady) {
  const std::vector<std::string> hosts{"a.example", "b.example", "c.example"};
  EXPECT_EQ(line(), "none");
  // The clock stands still over these three calls. Hosts that were never asked go first, so each
  // call takes the next name in the list.
  ASSERT_TRUE(refresh(hosts));
  EXPECT_EQ(line(), "false|Подготавливаю шлюзы Cisco");
  ASSERT_TRUE(refresh(hosts));
  Result<std::set<std::string>> third = refresh(hosts);
  ASSERT_TRUE(third);
  EXPECT_EQ(resolved, hosts);
  EXPECT_EQ(*third, (std::set<std::string>{"198.51.100.1", "198.51.100.2", "198.51.100.3"}));
  EXPECT_EQ(line(), "true|Шлюзы Cisco подготовлены");
  // Nothing is due again before a minute has passed.
  now_ += 59s;
  ASSERT_TRUE(refresh(hosts));
  EXPECT_EQ(resolved.size(), 3u);
  now_ += 1s;
  ASSERT_TRUE(refresh(hosts));
  // All three hosts became due at the same moment, 60 s after their lookup, and the tie goes to
  // the first one listed.
  EXPECT_EQ(resolved.back(), "a.example");
}

TEST_F(LoginTrackerTest, FailedHostsArePendingAndRetriedAfterFifteenSeconds) {
  const std::vector<std::string> hosts{"bad.example", "v6.example"};
  ASSERT_TRUE(refresh(hosts));
  // The lookup of v6.example succeeds but yields no IPv4 address, which the tracker treats as a
  // failure like the one before it.
  ASSERT_TRUE(refresh(hosts));
  EXPECT_EQ(line(),
            "false|Подготовка шлюзов Cisco: bad.example: dig: no servers could be reached; v6.example: DNS не вернул "
            "IPv4 для v6.example. Повторю проверку автоматически");
  now_ += 14s;
  ASSERT_TRUE(refresh(hosts));
  // At 14 s neither host is due, so the count stays at two; one more second reaches the 15 s
  // limit.
  EXPECT_EQ(resolved.size(), 2u);
  now_ += 1s;
  ASSERT_TRUE(refresh(hosts));
  EXPECT_EQ(resolved.back(), "bad.example");  // earliest retry first
}

TEST_F(LoginTrackerTest, ConnectedServerJoinsTheSetAndIsRequiredOnlyWhenConnected) {
  // Without any profile hosts, the set can contain nothing but the connected server's address.
  ASSERT_EQ(*refresh({}, "Connected"), std::set<std::string>{"203.0.113.9"});
  // The same unusable server name gives an empty set while connecting but an error once connected.
  EXPECT_EQ(*refresh_login_preparation(tracker_, {}, status_text("Connecting", "vpn.example"), now_, scripted),
            std::set<std::string>{});
  Result<std::set<std::string>> missing =
      refresh_login_preparation(tracker_, {}, status_text("Connected", "vpn.example"), now_, scripted);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(),
            "AnyConnect не сообщил IPv4-адрес подключённого сервера. Сессия Cisco сохранена; повторите совместный "
            "режим после проверки клиента");
}

TEST_F(LoginTrackerTest, ConnectingResolvesOnlyHostsWithoutAddresses) {
  ASSERT_TRUE(refresh({"a.example"}));
  // Two minutes exceed the 60 s refresh time, so only the Connecting state can be what holds the
  // second lookup back.
  now_ += 2min;
  ASSERT_TRUE(refresh({"a.example"}, "Connecting"));
  EXPECT_EQ(resolved.size(), 1u);
}

TEST_F(LoginTrackerTest, SavedMappingsAreTakenOnceAndNeverAfterAReset) {
  // Of the three saved hosts one is usable: 300 is outside the range of an IPv4 octet, and
  // gone.example is not in the profile.
  const std::map<std::string, std::vector<std::string>> saved{
      {"a.example", {"192.0.2.1"}}, {"b.example", {"192.0.2.300"}}, {"gone.example", {"192.0.2.3"}}};
  seed_login_mappings(tracker_, saved, {"a.example", "b.example"});
  EXPECT_EQ(tracker_.mappings, (std::map<std::string, std::vector<std::string>>{{"a.example", {"192.0.2.1"}}}));
  // The reset both clears the seeded address and blocks the second attempt to seed.
  reset_login_preparation(tracker_);
  seed_login_mappings(tracker_, saved, {"a.example"});
  EXPECT_TRUE(tracker_.mappings.empty());
}

TEST_F(LoginTrackerTest, HostsDroppedFromTheProfileAreForgotten) {
  // One name is resolved per call, so this one only records the failure of bad.example. The next
  // call drops that host and reaches a.example.
  ASSERT_TRUE(refresh({"bad.example", "a.example"}));
  ASSERT_TRUE(refresh({"a.example"}));
  EXPECT_TRUE(tracker_.pending.empty());
  EXPECT_FALSE(tracker_.retry_at.contains("bad.example"));
  EXPECT_EQ(line(), "true|Шлюзы Cisco подготовлены");
}

}  // namespace
}  // namespace brivel::domain_routing::pass
