/*
 * Checks the parts of the evaluation pass that can be tried without a network, an engine or a
 * running service: the hysteresis of the direct-DNS check, the published status, the preparation
 * marker, the comparison of network contexts and the choice of zones. Every time is passed in as a
 * value, so no test sleeps or reads a clock. Most tests call a function on values built in place,
 * while the marker tests go through real files in a temporary directory. The health test feeds one
 * gate through a sequence, so its steps depend on each other.
 */
#include "domain_routing/pass/evaluation_pass.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "settings/model/routing_status.h"

namespace brivel::domain_routing::pass {
namespace {

using namespace std::chrono_literals;
using settings::RoutingMode;

TEST(HealthGateTest, NeedsTwoSuccessesTurnsOnTheThirdFailureAndHoldsOffThirtySeconds) {
  HealthGate gate;
  // (time, result) -> healthy afterwards, and whether a check was due before it.
  struct Step {
    std::chrono::seconds at;
    bool success;
    bool due;
    bool healthy;
  };
  // The rows share one gate and their order matters. The success at 10 s moves the last success
  // there, so the check at 25 s is due exactly 15 s later.
  const Step steps[] = {
      {0s, true, true, false},    // first success after a reset: still checking
      {3s, true, true, true},     // second in a row
      {10s, true, false, true},   // not due within 15 s (recorded anyway to move on)
      {25s, false, true, true},   // one failure keeps it healthy
      {28s, false, true, true},   // two
      {31s, false, true, false},  // three: unhealthy, hold-off to 61 s
      {34s, true, true, false},
      {40s, true, true, false},   // streak of two, but before the hold-off
      {61s, true, true, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.at.count());
    // Whether a check is due must be asked first, because recording the result changes the gate.
    EXPECT_EQ(health_check_due(gate, step.at), step.due);
    EXPECT_EQ(record_health_result(gate, step.success, step.at), step.healthy);
  }
  // The last success was at 61 s: 75 s is 14 s later and too early, while 76 s is exactly 15 s
  // later and due.
  EXPECT_FALSE(health_check_due(gate, 75s));
  EXPECT_TRUE(health_check_due(gate, 76s));
  EXPECT_FALSE(health_check_due(gate, 60s));  // the clock went backwards
  reset_health_gate(gate);
  // A reset forgets the success at 61 s, so a check is due at once, and a single success is again
  // too few.
  EXPECT_TRUE(health_check_due(gate, 62s));
  EXPECT_FALSE(record_health_result(gate, true, 62s));
}

TEST(PassStatusTest, MapsOutcomeAndStateToTheStatusKeys) {
  struct Case {
    std::optional<RoutingMode> mode;
    bool ok;
    bool checker_failing;
    bool public_zones;
    bool repairing;
    std::optional<bool> blocking;
    bool rules;
  };
  // A failing public-site checker turns the public zones off and reports a repair in Amnezia mode.
  // Together shows the repair even when the pass itself failed.
  const Case cases[] = {
      {std::nullopt, false, false, false, false, std::nullopt, false},
      {RoutingMode::Direct, true, false, false, false, false, false},
      {RoutingMode::Cisco, false, false, false, false, std::nullopt, false},
      {RoutingMode::Scoped, true, false, false, false, true, true},
      {RoutingMode::Preparing, true, false, true, false, true, true},
      {RoutingMode::Amnezia, true, true, false, true, true, true},
      {RoutingMode::Together, false, false, false, true, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode ? std::string(settings::routing_mode_name(*c.mode)) : "none");
    RoutingServiceState state;
    state.mode = c.mode;
    // Blocking, rules and conflicts are set in every row, so a row that expects them missing
    // proves that the status withholds them. Direct publishes false although the state says true,
    // and a failed pass publishes no value.
    state.corporate_blocking = true;
    state.applied_rules = settings::DirectRules{{"example.org"}, {}, {}};
    state.direct_conflicts = {"corp.example"};
    state.preparation = {true, 1234};
    if (c.checker_failing) state.public_sites.state = engine::PublicSiteState::Failing;
    const Result<std::string> outcome = c.ok ? Result<std::string>("готово") : fail("сбой");
    const settings::Status status = pass_status(outcome, state, 77);
    EXPECT_EQ(status.ready, c.ok);
    EXPECT_EQ(status.mode, c.mode);
    EXPECT_EQ(status.updated_at, 77u);
    EXPECT_EQ(status.preparation, std::optional<std::uint64_t>(1234));
    EXPECT_EQ(status.public_zones_active, c.public_zones);
    EXPECT_EQ(status.repairing_rules, c.repairing);
    EXPECT_EQ(status.corporate_blocking, c.blocking);
    EXPECT_EQ(status.applied_rules.has_value(), c.rules);
    EXPECT_EQ(status.direct_conflicts.empty(), !c.rules);
    // A failed pass keeps its own error text and gains the notice that the service will retry.
    EXPECT_EQ(status.message, c.ok ? "готово" : "сбой · служба повторит проверку");
  }
}

class PreparationMarkerTest : public ::testing::Test {
 protected:
  PreparationMarkerTest() {
    // mkdtemp writes the final name over the X characters, so the pattern must be a writable array
    // and not a string literal.
    char pattern[] = "/tmp/brivel-marker-XXXXXX";
    dir_ = mkdtemp(pattern);
  }
  ~PreparationMarkerTest() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path file() const { return dir_ / kPreparationFile; }
  // Each write replaces the earlier marker, and the temporary stream closes at the end of the
  // statement, so the bytes are in the file before it is read.
  void write(std::string_view bytes) const { std::ofstream(file(), std::ios::binary | std::ios::trunc) << bytes; }
  std::filesystem::path dir_;
};

TEST_F(PreparationMarkerTest, FreshForSevenMinutesAndNeverFromTheFuture) {
  constexpr std::uint64_t now = 1'800'000'000'000;
  // With no marker the read still succeeds and gives the default value.
  EXPECT_EQ(*read_amnezia_preparation(dir_, now), Preparation{});
  struct Case {
    std::string text;
    bool fresh;
  };
  // Both ends of the window count as fresh: 1800000000000 - 420000 = 1799999580000. A marker that
  // is too old or in the future is still a successful read, only not fresh.
  const Case cases[] = {{" 1799999580000\n", true},   // 420,000 ms ago
                        {"1799999579999", false},      // 420,001 ms ago
                        {"1800000000001", false},      // future
                        {"1800000000000", true}};
  for (const Case& c : cases) {
    write(c.text);
    Result<Preparation> read = read_amnezia_preparation(dir_, now);
    ASSERT_TRUE(read) << c.text;
    EXPECT_EQ(read->fresh, c.fresh) << c.text;
  }
}

TEST_F(PreparationMarkerTest, RefusesGarbageLinksPipesAndHugeFiles) {
  // Malformed text must fail the read instead of passing as a stale marker. The last number does
  // not fit in 64 bits.
  for (std::string_view bad : {"", "12 13", "012", "-5", "1.5", "\"1\"", "99999999999999999999999"}) {
    write(bad);
    EXPECT_FALSE(read_amnezia_preparation(dir_, 0)) << bad;
  }
  // 2 << 20 gives 2,097,152 digits, which is 2 MiB of text.
  write(std::string(2 << 20, '1'));
  EXPECT_FALSE(read_amnezia_preparation(dir_, 0));
  std::filesystem::remove(file());
  // /dev/zero never ends, so a reader that followed the link and read to the end would not return.
  std::filesystem::create_symlink("/dev/zero", file());
  EXPECT_FALSE(read_amnezia_preparation(dir_, 0));
  std::filesystem::remove(file());
  // The pipe has no writer, so an ordinary blocking open for reading would hang here.
  ASSERT_EQ(mkfifo(file().c_str(), 0600), 0);
  EXPECT_FALSE(read_amnezia_preparation(dir_, 0));  // and does not block
}

TEST(ContextTest, PhysicalChangeIgnoresTheCorporateInterface) {
  const NetworkContext base{"192.168.1.1", "en0", "utun5", "utun7"};
  NetworkContext other = base;
  other.corporate = std::nullopt;
  EXPECT_FALSE(physical_context_changed(base, other));
  other.amnezia = std::nullopt;
  EXPECT_TRUE(physical_context_changed(base, other));
  // Starting again from the base leaves the gateway as the only difference.
  other = base;
  other.gateway = "192.168.1.254";
  EXPECT_TRUE(physical_context_changed(base, other));
  EXPECT_EQ(join_set_with_commas({"ru", "su", "xn--p1ai"}), "ru, su, xn--p1ai");
  EXPECT_EQ(join_set_with_commas({}), "");
}

TEST(ZonesTest, ScopedTakesCorporateZonesAndVpnHostsDirectAndCiscoNone) {
  RoutingRules rules;
  rules.corporate_zones = {"corp.example"};
  rules.vpn_hosts = {"vpn.corp.example"};
  // The names come from two separate rule lists and are merged into one set.
  EXPECT_EQ(zones_for_mode(RoutingMode::Scoped, rules), (std::set<std::string>{"corp.example", "vpn.corp.example"}));
  EXPECT_TRUE(zones_for_mode(RoutingMode::Direct, rules).empty());
  EXPECT_TRUE(zones_for_mode(RoutingMode::Cisco, rules).empty());
  EXPECT_EQ(zones_for_mode(RoutingMode::Amnezia, rules), collect_routed_zones(rules));
}

}  // namespace
}  // namespace brivel::domain_routing::pass
