/*
 * Checks how a service's setup DNS entry is removed and put back, using a dynamic store that can
 * be told to refuse writes. Each case seeds the store or the in-memory journal, calls one of the
 * two functions, then looks at up to three results: the entry left in the store, the journal saved
 * to disk, and how often the cache flush tool ran. Removal and restoration share one journal, so
 * several tests call them in sequence and depend on what the earlier call recorded.
 */
#include "transaction/cisco_dns.h"

#include <gtest/gtest.h>

#include "network/dynamic_store.h"
#include "transaction/switch_fixture.h"

namespace brivel::transaction {
namespace {

plist::Value dns(std::vector<std::string> servers) {
  plist::Array array;
  for (std::string& server : servers) array.emplace_back(std::move(server));
  plist::Dictionary dictionary;
  dictionary.emplace_back("ServerAddresses", plist::Value(std::move(array)));
  // A second key beside the servers, so the equality checks show that the entire entry comes back
  // and not just its addresses.
  dictionary.emplace_back("SearchOrder", plist::Value(std::int64_t{1}));
  return plist::Value(std::move(dictionary));
}

class CiscoDnsTest : public SwitchFixture {
 protected:
  void SetUp() override {
    SwitchFixture::SetUp();
    reply_flush();
  }
  std::string key() const { return setup_dns_key(kServiceId); }
  void set_setup(const std::optional<plist::Value>& value) { ASSERT_TRUE(network::set_store_value(key(), value)); }
  std::optional<plist::Value> setup() const { return network::copy_store_value(key()).value(); }
  Result<void> remove() { return remove_cisco_dns_override(folder_, journal_, corporate_); }

  std::vector<std::string> corporate_{"10.20.0.53", "10.20.0.54"};
};

TEST_F(CiscoDnsTest, KeyNamesTheSetupEntryOfTheService) {
  EXPECT_EQ(key(), "Setup:/Network/Service/5E1B7D3A-0C9F-4E2B-8A41-6D2F0B9C7E15/DNS");
}

TEST_F(CiscoDnsTest, RemovesAnOverrideAfterSavingItAndRestoresIt) {
  // Corporate servers are .53 then .54. The lists are compared in order, so .54 then .53 counts as
  // an override and is removed.
  const plist::Value override_value = dns({"10.20.0.54", "10.20.0.53"});  // same servers, other order
  set_setup(override_value);
  ASSERT_TRUE(remove());
  EXPECT_EQ(setup(), std::nullopt);
  settings::Journal saved = saved_journal();
  EXPECT_TRUE(saved.dns_removed);
  EXPECT_EQ(saved.dns_before, override_value);
  EXPECT_FALSE(saved.dns_flush_pending);
  EXPECT_EQ(runs_of(tools::kDscacheutil), 1u);

  ASSERT_TRUE(restore_cisco_dns_override(folder_, journal_));
  EXPECT_EQ(setup(), override_value);
  saved = saved_journal();
  EXPECT_FALSE(saved.dns_removed);
  // Still the one run made by the removal.
  EXPECT_EQ(runs_of(tools::kDscacheutil), 1u);
}

TEST_F(CiscoDnsTest, NothingToRemoveFlushesOnlyAPendingFlush) {
  // No entry exists yet. The next call finds one that equals the corporate list. Neither changes
  // anything, so no flush runs and no journal is written.
  ASSERT_TRUE(remove());
  set_setup(dns(corporate_));
  ASSERT_TRUE(remove());
  EXPECT_EQ(runs_of(tools::kDscacheutil), 0u);
  EXPECT_FALSE(journal_saved());

  // A flush left over from an earlier attempt is completed even when there is no entry to remove.
  journal_.dns_flush_pending = true;
  ASSERT_TRUE(remove());
  EXPECT_EQ(runs_of(tools::kDscacheutil), 1u);
  EXPECT_FALSE(saved_journal().dns_flush_pending);
  EXPECT_EQ(setup(), dns(corporate_));
}

TEST_F(CiscoDnsTest, RemovesAgainOnlyTheEntryItSaved) {
  const plist::Value override_value = dns({"8.8.8.8"});
  set_setup(override_value);
  ASSERT_TRUE(remove());
  set_setup(override_value);  // the client put the same entry back
  ASSERT_TRUE(remove());
  EXPECT_EQ(setup(), std::nullopt);
  EXPECT_EQ(saved_journal().dns_before, override_value);

  set_setup(dns({"9.9.9.9"}));
  Result<void> removed = remove();
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().display(), "DNS изменён другой программой. Проверьте профиль Cisco");
  EXPECT_EQ(setup(), dns({"9.9.9.9"}));
}

TEST_F(CiscoDnsTest, RefusesWithoutCorporateServers) {
  corporate_.clear();
  Result<void> removed = remove();
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().display(), "Cisco ещё не передал корпоративный DNS");
}

TEST_F(CiscoDnsTest, FailedRemovalLeavesTheJournalSayingSo) {
  set_setup(dns({"8.8.8.8"}));
  // Set only after the entry is seeded, since seeding writes to the same store.
  store_.fail_writes = true;
  ASSERT_FALSE(remove());
  const settings::Journal saved = saved_journal();
  // The journal is saved before the store is touched, so after a failed removal it still holds
  // what a rollback needs.
  EXPECT_TRUE(saved.dns_removed);
  EXPECT_TRUE(saved.dns_flush_pending);
  EXPECT_EQ(saved.dns_before, dns({"8.8.8.8"}));
}

TEST_F(CiscoDnsTest, RestoreKeepsANewEntryAndHandlesNothingSaved) {
  journal_.dns_removed = true;
  journal_.dns_before = dns({"8.8.8.8"});
  set_setup(dns({"10.20.0.53"}));
  ASSERT_TRUE(restore_cisco_dns_override(folder_, journal_));
  EXPECT_EQ(setup(), dns({"10.20.0.53"}));
  // Keeping the newer entry also settles the journal, so a second restore has nothing left to do.
  EXPECT_FALSE(saved_journal().dns_removed);

  set_setup(std::nullopt);
  journal_.dns_removed = true;
  journal_.dns_flush_pending = true;
  // Marked as removed but with no saved value: there is nothing to put back, and both flags are
  // still cleared.
  journal_.dns_before.reset();
  ASSERT_TRUE(restore_cisco_dns_override(folder_, journal_));
  EXPECT_EQ(setup(), std::nullopt);
  EXPECT_FALSE(saved_journal().dns_removed);
  EXPECT_FALSE(saved_journal().dns_flush_pending);
}

TEST_F(CiscoDnsTest, RestoreThatDoesNotTakeKeepsTheJournal) {
  journal_.dns_removed = true;
  journal_.dns_before = dns({"8.8.8.8"});
  store_.fail_writes = true;
  EXPECT_FALSE(restore_cisco_dns_override(folder_, journal_));
  // The flag stays set in memory and nothing is saved, so the restore can be tried again.
  EXPECT_TRUE(journal_.dns_removed);
  EXPECT_FALSE(journal_saved());
}

}  // namespace
}  // namespace brivel::transaction
