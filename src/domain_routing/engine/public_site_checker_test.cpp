/*
 * Drives the public-site checker through its states with scripted tool output instead of a real
 * network, so that moves, waits and notices can be checked at an exact second. The fixture scripts
 * a network where the direct test and the virtual path both succeed; a test then breaks one part
 * by replacing a reply or switching uses_guard_. Time is just the number passed in, so tests jump
 * from one due moment to the next. A full pass runs the zone step before the HTTPS step; tests
 * that call the HTTPS step alone fill in the zones themselves.
 */
#include "domain_routing/engine/public_site_checker.h"

#include <filesystem>
#include <fstream>
#include <map>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "control/fake_tool_runner.h"
#include "platform/test_sysroot.h"
#include "platform/tools.h"

namespace brivel::domain_routing::engine {
namespace {

using control::FakeToolRunner;
using enum PublicSiteState;
using std::chrono::seconds;

const std::string kCurl(tools::kCurl);
const std::string kDig(tools::kDig);
const std::string kRoute(tools::kRoute);
constexpr std::string_view kRealAddress = "87.250.250.242";
constexpr std::string_view kFakeAddress = "198.19.0.5";

// Builds the exact argument list a request is expected to have. Replies are looked up by the whole
// list, so a changed option or another order finds no reply; extra options go before the URL.
std::vector<std::string> curl(std::vector<std::string> extra = {}) {
  std::vector<std::string> args{"-q", "-4", "--noproxy", "*", "--head", "--silent", "--output", "/dev/null",
                                "--connect-timeout", "3", "--max-time", "2"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back("https://ya.ru/");
  return args;
}
// The port tells the two questions apart: the fixture answers 15454 with the real address and
// 15453 with the fake one.
std::vector<std::string> dig(std::string_view port) {
  return {"@127.0.0.1", "-p", std::string(port), "ya.ru", "A", "+time=2", "+tries=2", "+short"};
}
// `asked` and `destination` are separate because the matched row can be wider than the address:
// the real address matches `default`, the fake one a network row.
std::string route_get_text(std::string_view asked, std::string_view destination, std::string_view gateway,
                           std::string_view interface) {
  return fmt::format(
      "   route to: {}\ndestination: {}\n       mask: default\n    gateway: {}\n  interface: {}\n"
      "      flags: <UP,GATEWAY,DONE,STATIC,PRCLONING>\n"
      " recvpipe  sendpipe  ssthresh  rtt,msec    rttvar  hopcount      mtu     expire\n"
      "       0         0         0         0         0         0      1500         0 \n",
      asked, destination, gateway, interface);
}

// Scripted replies that a test can replace: the latest set reply for a program and its arguments
// answers every run. Every run is recorded.
class SiteTools final : public control::ToolRunner {
 public:
  // A second reply for the same program and arguments overwrites the first, which lets a test
  // change one answer of the fixture midway.
  void reply(std::string program, std::vector<std::string> args, control::ToolOutput output) {
    replies_[{std::move(program), std::move(args)}] = std::move(output);
  }
  Result<control::ToolOutput> run(std::string_view program, const std::vector<std::string>& args,
                                  std::chrono::seconds limit) override {
    // The recorder runs first even when a scripted reply exists, so calls() also holds the runs
    // answered from the map. Its own result is returned only when the map has no entry.
    Result<control::ToolOutput> unscripted = recorder_.run(program, args, limit);
    auto found = replies_.find({std::string(program), args});
    return found == replies_.end() ? unscripted : Result<control::ToolOutput>(found->second);
  }
  std::vector<FakeToolRunner::Call> calls() const { return recorder_.calls(); }
  std::vector<FakeToolRunner::Call> calls_to(std::string_view program) const { return recorder_.calls_to(program); }

 private:
  FakeToolRunner recorder_;  // nothing scripted: it only records
  std::map<std::pair<std::string, std::vector<std::string>>, control::ToolOutput> replies_;
};

class PublicSiteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(journal_.parent_path());
    // Of these two zones only "ru" covers the probe site, so the checker must leave "corp.lan"
    // out; the port below expects exactly {"ru"}.
    std::ofstream(journal_) << R"(["ru","corp.lan"])";
    // The direct test: the real address by the health listener, the physical route, the site answers.
    tools_.reply(kDig, dig("15454"), FakeToolRunner::exited(0, std::string(kRealAddress) + "\n"));
    tools_.reply(kRoute, {"-n", "get", "default"}, FakeToolRunner::exited(0, route_get_text("default", "default", "192.168.1.1", "en0")));
    tools_.reply(kRoute, {"-n", "get", std::string(kRealAddress)},
                 FakeToolRunner::exited(0, route_get_text(kRealAddress, "default", "192.168.1.1", "en0")));
    tools_.reply(kCurl, curl({"--interface", "en0", "--resolve", "ya.ru:443:" + std::string(kRealAddress)}), FakeToolRunner::exited(0));
    // The virtual path: the fake address through the guard and the TUN.
    tools_.reply(kDig, dig("15453"), FakeToolRunner::exited(0, std::string(kFakeAddress) + "\n"));
    tools_.reply(kRoute, {"-n", "get", std::string(kFakeAddress)},
                 FakeToolRunner::exited(0, route_get_text(kFakeAddress, "198.19.0.0", "198.18.0.1", "utun89")));
    tools_.reply(kCurl, curl({"--resolve", "ya.ru:443:" + std::string(kFakeAddress)}), FakeToolRunner::exited(0));
    tools_.reply(std::string(tools::kDscacheutil), {"-flushcache"}, FakeToolRunner::exited(0));
    tools_.reply(std::string(tools::kKillall), {"-HUP", "mDNSResponder"}, FakeToolRunner::exited(0));
  }

  // Changes just the plain request by name. The direct and virtual-path requests keep exit code 0,
  // so a failure set here looks like a site that is up but cannot be reached through the local
  // DNS.
  void site_answers(int code) { tools_.reply(kCurl, curl(), FakeToolRunner::exited(code)); }
  Result<void> zone_pass(PassClock now) { return check_public_zone_dns(checker_, rules_, journal_, now, ports_); }
  // One pass as the evaluation pass makes it: zones, then the HTTPS check.
  void pass(PassClock now) {
    ASSERT_TRUE(zone_pass(now));
    check_public_site_health(checker_, now, ports_);
  }
  // Counts requests whose arguments equal the plain list; the direct and virtual-path ones carry
  // `--resolve` and are left out.
  std::size_t site_requests() const {
    std::size_t count = 0;
    for (const auto& call : tools_.calls_to(kCurl)) count += call.args == curl();
    return count;
  }

  // Member order matters: journal_ is built from sysroot_, and installed_ is given tools_, so it
  // must be constructed after it and destroyed before it.
  platform::TestSysroot sysroot_;
  SiteTools tools_;
  control::ScopedToolRunner installed_{tools_};
  std::filesystem::path journal_ = sysroot_.root() / "resolvers.json";
  RoutingRules rules_;
  PublicSiteChecker checker_;
  bool uses_guard_ = true;
  std::vector<std::pair<std::string, std::string>> notices_;  // title, details
  // Keeps the title and details of each notice. Body and outcome are dropped, so the tests here do
  // not check them.
  PublicSiteCheckPorts ports_{
      [this](std::string title, std::string, std::string details, settings::Outcome) {
        notices_.emplace_back(std::move(title), std::move(details));
      },
      [this](const std::set<std::string>& zones) {
        EXPECT_EQ(zones, std::set<std::string>{"ru"});
        return uses_guard_;
      }};
};

TEST_F(PublicSiteTest, CorporateRulesTurnTheCheckOff) {
  const struct {
    std::string_view name;
    std::function<void(RoutingRules&)> rule;
  } cases[] = {{"corporate zone above", [](RoutingRules& r) { r.corporate_zones.insert("ru"); }},
               {"corporate zone equal", [](RoutingRules& r) { r.corporate_zones.insert("ya.ru"); }},
               {"VPN host name", [](RoutingRules& r) { r.vpn_hosts.insert("ya.ru"); }}};
  for (const auto& c : cases) {
    rules_ = {};
    c.rule(rules_);
    // Every field starts away from its default, so the expectations below show a full reset and
    // not merely an emptied zone set.
    checker_ = PublicSiteChecker{seconds(500), {"ru"}, 3, Failing};
    pass(seconds(1000));
    EXPECT_EQ(checker_.state, Healthy) << c.name;
    EXPECT_TRUE(checker_.zones.empty()) << c.name;
    EXPECT_EQ(checker_.backoff, 0u) << c.name;
    EXPECT_EQ(checker_.next_check, PassClock{0}) << c.name;
  }
  // Calls add up over the loop, so one look at the end covers the three cases: none ran a tool,
  // although the checker started in Failing.
  EXPECT_TRUE(tools_.calls().empty());
}

TEST_F(PublicSiteTest, WithoutAResolverJournalNothingIsAsked) {
  std::filesystem::remove(journal_);
  pass(seconds(0));
  EXPECT_TRUE(checker_.zones.empty());
  EXPECT_TRUE(tools_.calls().empty());

  // A number among the names makes the journal an error, unlike a missing journal, and the message
  // carries the position.
  std::ofstream(journal_) << R"(["ru",1])";
  Result<void> broken = zone_pass(seconds(1));
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().chain().find("at line 1 column"), std::string::npos) << broken.error().chain();
}

// With codes 22 and 47 an HTTP answer came back, so the site counts as reachable; code 3, a
// malformed URL, says nothing about the network. Resolve, connect, timeout, TLS and transfer
// errors lead to the direct test, and its success turns them into a first failure.
TEST_F(PublicSiteTest, CurlExitCodesDecideWhatAFailureIs) {
  const struct {
    int code;
    bool direct_test;
    PublicSiteState after;
  } cases[] = {{0, false, Healthy},  {22, false, Healthy}, {47, false, Healthy}, {3, false, Healthy},
               {6, true, OneFailure}, {7, true, OneFailure}, {28, true, OneFailure}, {35, true, OneFailure},
               {51, true, OneFailure}, {52, true, OneFailure}, {55, true, OneFailure}, {56, true, OneFailure},
               {60, true, OneFailure}};
  for (const auto& c : cases) {
    checker_ = {};
    site_answers(c.code);
    // Calls pile up over the loop, so the difference is what this case added: one dig means the
    // direct test asked for the real address, none means it was skipped.
    const std::size_t digs = tools_.calls_to(kDig).size();
    pass(seconds(10));
    EXPECT_EQ(checker_.state, c.after) << c.code;
    EXPECT_EQ(tools_.calls_to(kDig).size() - digs, c.direct_test ? 1u : 0u) << c.code;
    // The pass runs at 10 s: a failure is rechecked 8 s later, at 18, and any other result after
    // the regular 60 s, at 70.
    EXPECT_EQ(checker_.next_check, c.after == OneFailure ? seconds(18) : seconds(70)) << c.code;
  }
}

TEST_F(PublicSiteTest, ThreeConfirmedFailuresFlushOnceThenFail) {
  // Code 6 is curl's failure to resolve the name. The direct test still succeeds, so the failures
  // at 0, 8 and 16 s are all confirmed.
  site_answers(6);
  pass(seconds(0));
  EXPECT_EQ(checker_.state, OneFailure);
  pass(seconds(4));  // not due yet
  EXPECT_EQ(site_requests(), 1u);
  pass(seconds(8));
  EXPECT_EQ(checker_.state, TwoFailuresFlushed);
  EXPECT_EQ(tools_.calls_to(std::string(tools::kDscacheutil)).size(), 1u);
  pass(seconds(16));
  EXPECT_EQ(checker_.state, Failing);
  // Entering with backoff 0 gives a wait of 60 s, and the counter then becomes 1.
  EXPECT_EQ(checker_.next_check, seconds(16 + 60));
  EXPECT_EQ(checker_.backoff, 1u);
  ASSERT_EQ(notices_.size(), 1u);
  EXPECT_EQ(notices_[0].first, "Brivel обновила кеш DNS");
  EXPECT_EQ(tools_.calls_to(std::string(tools::kDscacheutil)).size(), 1u);

  // Failing: only the virtual-path test runs, first after the backoff.
  pass(seconds(70));
  // Second 70 is before the due time of 76, and the plain request stays at the three runs made
  // before Failing.
  EXPECT_EQ(site_requests(), 3u);
  tools_.reply(kDig, dig("15453"), FakeToolRunner::exited(0, "87.250.250.242\n"));  // not a fake address
  pass(seconds(76));
  EXPECT_EQ(checker_.state, Failing);
  // A failed virtual-path test waits the plain 60 s and is not a new entry into Failing; an entry
  // with backoff 1 would have waited 120 s.
  EXPECT_EQ(checker_.next_check, seconds(76 + 60));
}

TEST_F(PublicSiteTest, RecoversThroughTheVirtualPathAndAConfirmingCheck) {
  checker_ = PublicSiteChecker{seconds(0), {"ru"}, 2, Failing};
  site_answers(0);
  // The zone step alone moves Failing to Recovering and puts the confirming check 8 s ahead, so
  // the HTTPS step at the same moment has nothing due.
  ASSERT_TRUE(zone_pass(seconds(100)));
  EXPECT_EQ(checker_.state, Recovering);
  EXPECT_EQ(checker_.next_check, seconds(108));
  check_public_site_health(checker_, seconds(100), ports_);  // not due
  EXPECT_EQ(site_requests(), 0u);

  // The HTTPS check works but the system no longer asks the guard: back to failing, longer backoff.
  uses_guard_ = false;
  pass(seconds(108));
  EXPECT_EQ(checker_.state, Failing);
  // The wait is 60 s doubled once per earlier entry: backoff 2 gives 240 s, and the counter goes
  // to 3.
  EXPECT_EQ(checker_.next_check, seconds(108 + 240));
  EXPECT_EQ(checker_.backoff, 3u);

  uses_guard_ = true;
  // At 348 the wait is over and the virtual path works again, so the confirming check falls at
  // 356; its success clears the backoff.
  pass(seconds(348));
  EXPECT_EQ(checker_.state, Recovering);
  pass(seconds(356));
  EXPECT_EQ(checker_.state, Healthy);
  EXPECT_EQ(checker_.backoff, 0u);
  // Only the confirmed recovery is reported; the fall back to Failing at 108 added no notice.
  ASSERT_EQ(notices_.size(), 1u);
  EXPECT_EQ(notices_[0].first, "Контрольный сайт снова отвечает");
}

TEST_F(PublicSiteTest, BackoffDoublesUpToFifteenMinutes) {
  site_answers(6);
  // The wait doubles from 60 s and is cut at 900, since backoff 4 would give 960. The largest
  // counter must neither overflow the wait nor wrap to 0, so it stays where it is.
  const std::pair<std::uint32_t, seconds> steps[] = {{0, seconds(60)}, {1, seconds(120)}, {2, seconds(240)},
                                                     {3, seconds(480)}, {4, seconds(900)}, {9, seconds(900)},
                                                     {UINT32_MAX, seconds(900)}};
  for (const auto& [backoff, wait] : steps) {
    // The state is one confirmed failure away from Failing, so a single check shows the wait for
    // each backoff.
    checker_ = PublicSiteChecker{seconds(0), {"ru"}, backoff, TwoFailuresFlushed};
    check_public_site_health(checker_, seconds(1000), ports_);
    EXPECT_EQ(checker_.state, Failing);
    EXPECT_EQ(checker_.next_check, seconds(1000) + wait) << backoff;
    EXPECT_EQ(checker_.backoff, backoff == UINT32_MAX ? UINT32_MAX : backoff + 1);
  }
}

TEST_F(PublicSiteTest, InconclusiveResultsAndAFailedFlush) {
  tools_.reply(std::string(tools::kDscacheutil), {"-flushcache"}, FakeToolRunner::exited(1, "", "dscacheutil: failed\n"));
  site_answers(6);
  // From OneFailure the next confirmed failure triggers the flush. The flush exits with 1, yet the
  // state still advances, and the tool's error text goes into the notice's details.
  checker_ = PublicSiteChecker{seconds(0), {"ru"}, 0, OneFailure};
  check_public_site_health(checker_, seconds(0), ports_);
  EXPECT_EQ(checker_.state, TwoFailuresFlushed);
  ASSERT_EQ(notices_.size(), 1u);
  EXPECT_EQ(notices_[0].first, "Не удалось обновить кеш DNS");
  EXPECT_NE(notices_[0].second.find("dscacheutil: failed"), std::string::npos) << notices_[0].second;

  // The system does not send the site to the guard: the failure is not confirmed.
  uses_guard_ = false;
  checker_.next_check = seconds(0);
  checker_.backoff = 2;
  check_public_site_health(checker_, seconds(10), ports_);
  // An unconfirmed failure returns to Healthy but is no success, so the backoff stays at 2 and a
  // later entry into Failing still waits longer.
  EXPECT_EQ(checker_.state, Healthy);
  EXPECT_EQ(checker_.backoff, 2u);
  EXPECT_EQ(notices_.size(), 1u);
}

}  // namespace
}  // namespace brivel::domain_routing::engine
