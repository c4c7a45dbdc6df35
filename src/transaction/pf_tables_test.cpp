/*
 * Checks the pf table code against a scripted command runner, so no real pfctl is needed. Each
 * test scripts replies for exact argument lists, calls one function, then looks at its result, at
 * the commands recorded and at the journal in memory or on disk. The commands matter as much as
 * the results: they show that nothing is added or deleted when the table already has the wanted
 * state.
 */
#include "transaction/pf_tables.h"

#include <gtest/gtest.h>

#include "transaction/switch_fixture.h"

namespace brivel::transaction {
namespace {

using Args = std::vector<std::string>;

const Args kShowAllowNets{"-a", "amn/110.allowNets", "-t", "allownets", "-T", "show"};
const Args kShowDnsAddr{"-a", "amn/310.blockDNS", "-t", "dnsaddr", "-T", "show"};

class PfTablesTest : public SwitchFixture {
 protected:
  // The reply answers this exact argument list only. A nonzero `code` also supplies pfctl's error
  // text.
  void reply_pf(const Args& args, std::string out, int code = 0) {
    runner_.reply(std::string(tools::kPfctl), args, Runner::exited(code, std::move(out), code ? "pfctl: Table does not exist.\n" : ""));
  }
  // Commands come back in call order, so `back()` is the last thing pfctl was asked to do.
  std::vector<Args> pf_commands() const {
    std::vector<Args> commands;
    for (const auto& call : runner_.calls_to(tools::kPfctl)) commands.push_back(call.args);
    return commands;
  }
};

// Covers both ways to get false, two spellings of the anchor that give true, and the error for an
// anchor whose rules lack the table.
TEST_F(PfTablesTest, ReadsWhetherAmneziaTablesAreInUse) {
  const std::string info_on = "Status: Enabled for 0 days 01:02:03           Debug: Urgent\n";
  const std::string main_rules = "scrub-anchor \"com.apple/*\" all fragment reassemble\nanchor \"com.apple/*\" all\nanchor \"amn/*\" all\n";
  const struct {
    const char* name;
    std::string info, rules, allow_rules, dns_rules;
    // Empty when the case expects an error, whose text is then in `error`.
    std::optional<bool> answer;
    std::string error;
  } cases[] = {
      {"pf disabled", "Status: Disabled for 0 days 00:00:12\n", "", "", "", false, ""},
      {"no Amnezia anchor", info_on, "anchor \"com.apple/*\" all\nanchor \"amnesia/*\" all\n", "", "", false, ""},
      {"both tables", info_on, main_rules, "pass out quick to <allownets> flags S/SA keep state\n",
       "block drop out quick proto udp to ! <dnsaddr> port = 53\n", true, ""},
      {"quoted bare anchor", info_on, "anchor \"amn\" all\n", "pass out quick to <allownets>\n",
       "block drop out quick to ! <dnsaddr> port = 53\n", true, ""},
      {"DNS anchor of another shape", info_on, main_rules, "pass out quick to <allownets>\n",
       "block drop out quick proto udp to ! <dnsservers> port = 53\n", std::nullopt,
       "Неизвестная схема фильтра Amnezia: отсутствует amn/310.blockDNS/dnsaddr"},
  };
  for (const auto& c : cases) {
    runner_.clear();
    reply_pf({"-s", "info"}, c.info);
    reply_pf({"-sr"}, c.rules);
    // Scripted for every case, though the first two return before asking for the anchors' rules.
    reply_pf({"-a", "amn/110.allowNets", "-sr"}, c.allow_rules);
    reply_pf({"-a", "amn/310.blockDNS", "-sr"}, c.dns_rules);
    Result<bool> in_use = read_amnezia_pf_tables();
    if (c.answer) {
      ASSERT_TRUE(in_use) << c.name << ": " << in_use.error().chain();
      EXPECT_EQ(*in_use, *c.answer) << c.name;
    } else {
      ASSERT_FALSE(in_use) << c.name;
      EXPECT_EQ(in_use.error().display(), c.error) << c.name;
    }
  }
}

TEST_F(PfTablesTest, ReadsATableAsASortedSet) {
  reply_pf(kShowAllowNets, "   203.0.113.9\n   10.0.0.1\n   203.0.113.9\n");
  EXPECT_EQ(read_pf_table("amn/110.allowNets", "allownets").value(), (std::set<std::string>{"10.0.0.1", "203.0.113.9"}));
}

// Three addresses take the three paths: already present, absent and so added, and refused as an
// argument.
TEST_F(PfTablesTest, AddsAndJournalsOnlyWhatWasNotThere) {
  reply_pf(kShowAllowNets, "   10.0.0.1\n");
  ASSERT_TRUE(add_pf_table_entry(folder_, journal_, kAllowNetsAnchor, kAllowNetsTable, "10.0.0.1"));
  EXPECT_FALSE(journal_saved());
  // The single `show` proves that no `add` followed for an address already in the table.
  EXPECT_EQ(pf_commands(), std::vector<Args>{kShowAllowNets});

  const Args add{"-a", "amn/110.allowNets", "-t", "allownets", "-T", "add", "203.0.113.7"};
  reply_pf(add, "");
  ASSERT_TRUE(add_pf_table_entry(folder_, journal_, kAllowNetsAnchor, kAllowNetsTable, "203.0.113.7"));
  EXPECT_EQ(pf_commands().back(), add);
  EXPECT_EQ(saved_journal().pf_entries,
            (std::vector<settings::PfEntry>{{"amn/110.allowNets", "allownets", "203.0.113.7"}}));
  // An option in place of an address must be rejected, or pfctl would read it as a switch.
  EXPECT_FALSE(add_pf_table_entry(folder_, journal_, kAllowNetsAnchor, kAllowNetsTable, "-f/etc/pf.conf"));
}

// The entry must leave the journal in all three cases, but only the first may run a delete.
TEST_F(PfTablesTest, RemovalDeletesWhatIsThereAndForgetsWhatIsGone) {
  const settings::PfEntry entry{"amn/310.blockDNS", "dnsaddr", "10.20.0.53"};
  const Args tables{"-a", "amn/310.blockDNS", "-s", "Tables"};
  const Args remove{"-a", "amn/310.blockDNS", "-t", "dnsaddr", "-T", "delete", "10.20.0.53"};
  const struct {
    const char* name;
    std::string tables, entries;
    bool deleted;
  } cases[] = {
      {"listed and present", "   dnsaddr\n", "   10.20.0.53\n", true},
      {"table gone", "   othertable\n", "", false},
      {"address gone", "   dnsaddr\n", "   10.20.0.54\n", false},
  };
  for (const auto& c : cases) {
    runner_.clear();
    // Journaled afresh because the preceding case has removed it.
    journal_.pf_entries = {entry};
    reply_pf(tables, c.tables);
    reply_pf(kShowDnsAddr, c.entries);
    // Scripted in every case, so an unwanted delete would succeed and be caught by the
    // last-command check rather than by an error.
    reply_pf(remove, "");
    RemovalPass pass;
    remove_journaled_pf_entry(folder_, journal_, entry, pass);
    EXPECT_EQ(pass.error(), std::nullopt) << c.name;
    // Without a delete the last command is the table listing when the table is gone, or `show`
    // when only the address is.
    EXPECT_EQ(pf_commands().back() == remove, c.deleted) << c.name;
    EXPECT_TRUE(saved_journal().pf_entries.empty()) << c.name;
  }
}

TEST_F(PfTablesTest, PruneKeepsWantedEntriesOnlyWhileTheTablesAreInUse) {
  journal_.pf_entries = {{"amn/310.blockDNS", "dnsaddr", "10.20.0.53"}, {"amn/110.allowNets", "allownets", "203.0.113.7"},
                         {"amn/110.allowNets", "allownets", "203.0.113.8"}};
  // Empty listings make each removal a matter of the journal alone, with no `show` or `delete` to
  // script.
  reply_pf({"-a", "amn/310.blockDNS", "-s", "Tables"}, "");
  reply_pf({"-a", "amn/110.allowNets", "-s", "Tables"}, "");
  const PfKeepRule keep{true, {"203.0.113.7"}, {"10.20.0.53"}};
  ASSERT_TRUE(prune_pf_entries(folder_, journal_, keep));
  EXPECT_EQ(journal_.pf_entries, (std::vector<settings::PfEntry>{{"amn/310.blockDNS", "dnsaddr", "10.20.0.53"},
                                                                  {"amn/110.allowNets", "allownets", "203.0.113.7"}}));
  // The same wanted addresses no longer protect anything once the tables are out of use.
  PfKeepRule unused = keep;
  unused.tables_in_use = false;
  ASSERT_TRUE(prune_pf_entries(folder_, journal_, unused));
  EXPECT_TRUE(journal_.pf_entries.empty());
}

}  // namespace
}  // namespace brivel::transaction
