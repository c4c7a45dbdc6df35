// /sbin/pfctl of the simulated Mac, through real processes.
#include "sim/pf.h"

#include <gtest/gtest.h>

#include "sim/fixture.h"
#include "sim/test_run.h"

namespace brivel::sim {
namespace {

// No captured macOS text holds "pfctl -s info": the layout follows pfctl's print_status ("%-44s%15s"
// for the status line, "%-27s %14s %16s" for the table heading, "  %-25s %14u %14s" per counter).
TEST(PfInfoFormat, FollowsPfctlsStatusLayout) {
  // Each unit gets a different number (183,845 seconds in all), so a swapped or dropped unit
  // changes the "2 days 03:04:05" expected below.
  Pf pf;
  pf.enabled = true;
  pf.enabled_seconds = 2 * 86400 + 3 * 3600 + 4 * 60 + 5;
  const std::string enabled = formats::pf_info(pf);
  // Compared as a prefix: what follows the "current entries" line is not pinned here. The status
  // text is 35 characters, padded to 44, and "Debug: Urgent" is then right-aligned in 15, which
  // leaves the 11 blanks between them.
  EXPECT_TRUE(enabled.starts_with("Status: Enabled for 2 days 03:04:05           Debug: Urgent\n\n"
                                  "State Table                          Total             Rate\n"
                                  "  current entries                        0               \n"))
      << enabled;
  pf.enabled = false;
  // enabled_seconds still holds its value, so this also shows that a disabled pf prints no
  // duration.
  EXPECT_TRUE(formats::pf_info(pf).starts_with("Status: Disabled                              Debug: Urgent\n\n"));
}

TEST(PfFormat, TableEntriesInAddressOrderAfterThreeBlanks) {
  EXPECT_EQ(formats::pf_table_show(PfTable{"t", {"10.0.0.10", "10.0.0.2", "9.9.9.9"}}),
            "   9.9.9.9\n   10.0.0.2\n   10.0.0.10\n");
}

// Gives each test a sysroot whose world already has the firewall's anchors and tables, before the
// first pfctl process starts.
class PfctlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mac_.change([](World& world) { add_amnezia_firewall(world); });
  }
  SysrootFixture mac_;
};

TEST_F(PfctlTest, ReadsRulesetsAndChangesTables) {
  const std::string altq(formats::kPfctlAltq);
  const struct {
    std::vector<std::string> args;
    Ran ran;
  } steps[] = {
      {{"-sr"}, {0, "scrub-anchor \"com.apple/*\" all fragment reassemble\nanchor \"com.apple/*\" all\nanchor \"amn/*\" all\n", altq}},
      {{"-a", "amn/110.allowNets", "-sr"}, {0, "pass out quick inet from any to <allownets> flags S/SA keep state\n", altq}},
      {{"-a", "amn/310.blockDNS", "-s", "Tables"}, {0, "dnsaddr\n", altq}},
      {{"-a", "amn/310.blockDNS", "-t", "dnsaddr", "-T", "show"}, {0, "   10.8.1.1\n", altq}},
      {{"-a", "amn/310.blockDNS", "-t", "dnsaddr", "-T", "add", "10.20.0.53"}, {0, "", altq + "1/1 addresses added.\n"}},
      {{"-a", "amn/310.blockDNS", "-t", "dnsaddr", "-T", "add", "10.20.0.53"}, {0, "", altq + "0/1 addresses added.\n"}},
      {{"-a", "amn/310.blockDNS", "-t", "dnsaddr", "-T", "show"}, {0, "   10.8.1.1\n   10.20.0.53\n", altq}},
      {{"-a", "amn/310.blockDNS", "-t", "dnsaddr", "-T", "delete", "10.20.0.53"}, {0, "", altq + "1/1 addresses deleted.\n"}},
      {{"-a", "amn/310.blockDNS", "-t", "dnsaddr", "-T", "delete", "10.20.0.53"}, {0, "", altq + "0/1 addresses deleted.\n"}},
      {{"-a", "amn/310.blockDNS", "-t", "nope", "-T", "show"}, {1, "", altq + "pfctl: Table does not exist.\n"}},
      {{"-a", "amn/310.blockDNS", "-t", "nope", "-T", "delete", "10.1.1.1"}, {1, "", altq + "pfctl: Table does not exist.\n"}},
      {{"-a", "amn/999.none", "-sr"}, {1, "", altq + "pfctl: DIOCGETRULES: Invalid argument\n"}},
      {{"-a", "amn/999.none", "-s", "Tables"}, {1, "", altq + "pfctl: Anchor does not exist.\n"}},
      {{"-a", "amn/999.none", "-t", "fresh", "-T", "add", "10.1.1.1"},
       {0, "", altq + "1 table created.\n1/1 addresses added.\n"}},
      {{"-a", "amn/310.blockDNS", "-t", "dnsaddr", "-T", "add", "corp.example"},
       {1, "", altq + "no IP address found for corp.example\n"}},
      {{"-F", "all"}, {64, "", ""}},
      {{"-a", "amn/310.blockDNS", "-t", "dnsaddr", "-T", "flush"}, {64, "", ""}},
  };
  for (const auto& step : steps) {
    Ran ran = run("/sbin/pfctl", step.args);
    // Tied to the expected code, so a usage reply in a step that expects something else keeps its
    // text in the failure message.
    if (step.ran.code == 64) ran.err.clear();  // the usage text is ours
    EXPECT_EQ(ran, step.ran) << ::testing::PrintToString(step.args);
  }
  const Ran info = run("/sbin/pfctl", {"-s", "info"});
  // 01:06:40 is 4000 seconds. Read after all the steps, it also shows that the table changes left
  // pf enabled.
  EXPECT_TRUE(info.out.starts_with("Status: Enabled for 0 days 01:06:40")) << info.out;
}

}  // namespace
}  // namespace brivel::sim
