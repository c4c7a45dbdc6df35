/*
 * Runs the scope's apply, restore and journal against an in-memory dynamic store, so that the
 * store contents and the journal file can both be compared after a step. The fixture seeds two
 * services, one on utun5 whose entry holds the empty match domain and one on en0 without any. The
 * scope tests then vary one input at a time: the zones, the IPv4 state, the DNS entry, the journal
 * bytes or the way the store answers. Refusals are checked by their full text, so rewording an
 * error message means changing it here too.
 */
#include "domain_routing/service/dns_scope.h"

#include "domain_routing/service/routing_test_mac.h"
#include "network/dynamic_store.h"
#include "platform/memory_dynamic_store.h"

namespace brivel::domain_routing::service {
namespace {

using plist::Array;
using plist::Dictionary;
using plist::Value;

const std::string kService = "8E4F3A21-CAFE-4B1D-9A3C-0123456789AB";

class DnsScopeTest : public RoutingTestMac {
 protected:
  // The members below are initialised before this body runs, so the puts already reach memory_
  // through the installed store. The en0 service stays in the store throughout to show that only
  // the utun5 entry is picked.
  DnsScopeTest() {
    rules_.corporate_zones = {"corp.test", "mail.test"};
    put(service_ipv4_key(kService), ipv4_);
    put(service_dns_key(kService), original_);
    put(service_ipv4_key("WIFI-1"), Value(Dictionary{{"InterfaceName", "en0"}, {"Router", "192.168.1.1"}}));
    put(service_dns_key("WIFI-1"), Value(Dictionary{{"ServerAddresses", Array{"192.168.1.1"}}}));
  }
  // ASSERT_TRUE needs a function returning void, and a failure leaves only this helper, not the
  // test that called it.
  void put(const std::string& key, const Value& value) { ASSERT_TRUE(network::set_store_value(key, value)); }
  // Dereferences both the result and the optional, so it may be called only while the entry
  // exists.
  Value dns() const { return **network::copy_store_value(service_dns_key(kService)); }
  // The applied domains joined by spaces, "none", or the error.
  std::string apply(bool discovered = true) {
    // The interface and both servers agree with ipv4_ and original_, which is what ties the
    // discovered connection to the seeded service.
    const std::optional<CorporateDns> corporate =
        CorporateDns{"utun5", {"10.20.0.53", "10.20.0.54"}, {}, discovered};
    Result<std::optional<std::set<std::string>>> applied = apply_dns_scope(corporate, rules_);
    if (!applied) return applied.error().chain();
    if (!*applied) return "none";
    std::string text;
    // The set iterates in sorted order, so the joined text is the same however the zones were
    // inserted.
    for (const std::string& domain : **applied) text += (text.empty() ? "" : " ") + domain;
    return text;
  }

  const Value ipv4_{Dictionary{{"Addresses", Array{"10.20.5.17"}}, {"InterfaceName", "utun5"}}};
  // The empty string among the match domains is what makes this entry claim every name.
  const Value original_{Dictionary{{"SearchDomains", Array{"corp.test"}},
                                   {"ServerAddresses", Array{"10.20.0.53", "10.20.0.54"}},
                                   {"SupplementalMatchDomains", Array{"", "corp.test"}},
                                   {"SupplementalMatchOrders", Array{100000, 100000}}}};
  // Servers and search domains are kept, while the match domains become the two work zones. The
  // two match orders belonged to the old list and are gone, and the no-search flag is new.
  const Value narrowed_{Dictionary{{"SearchDomains", Array{"corp.test"}},
                                   {"ServerAddresses", Array{"10.20.0.53", "10.20.0.54"}},
                                   {"SupplementalMatchDomains", Array{"corp.test", "mail.test"}},
                                   {"SupplementalMatchDomainsNoSearch", 1}}};
  RoutingRules rules_;
  // Must stay declared before store_, which refers to it and is destroyed first.
  platform::MemoryDynamicStore memory_;
  platform::ScopedDynamicStore store_{memory_};
};

TEST_F(DnsScopeTest, NarrowsTheMatchAllEntryAndRestoresItByteForByte) {
  const std::map<std::string, std::string> before = memory_.values();
  EXPECT_EQ(apply(), "corp.test mail.test");
  EXPECT_EQ(dns(), narrowed_);
  EXPECT_EQ(mode_of(routing(kDnsScopeFile)), 0644u);
  Result<std::optional<settings::Scope>> journal = read_dns_scope_journal();
  ASSERT_TRUE(journal && *journal);
  // The journal carries all that a later restore needs: the service, the IPv4 state to recognise
  // the connection by, the entry to put back and the entry to expect in the store.
  EXPECT_EQ(**journal, (settings::Scope{kService, ipv4_, original_, narrowed_}));

  // Again: nothing is written.
  const std::string journal_bytes = read_routing(kDnsScopeFile);
  const std::map<std::string, std::string> applied = memory_.values();
  memory_.fail_writes = true;
  EXPECT_EQ(apply(), "corp.test mail.test");
  memory_.fail_writes = false;
  EXPECT_EQ(memory_.values(), applied);
  EXPECT_EQ(read_routing(kDnsScopeFile), journal_bytes);

  ASSERT_EQ(error_of(restore_dns_scope()), "ok");
  EXPECT_EQ(memory_.values(), before);
  EXPECT_EQ(read_routing(kDnsScopeFile), "<missing>");
}

TEST_F(DnsScopeTest, ChangedZonesRestoreFirstThenApplyAnew) {
  ASSERT_EQ(apply(), "corp.test mail.test");
  rules_.direct.zones = {"mail.test"};  // routed directly now: no longer a work zone
  // The two corporate zones less the direct mail.test leave corp.test alone.
  EXPECT_EQ(apply(), "corp.test");
  EXPECT_EQ(dictionary_strings(dns(), "SupplementalMatchDomains"), (std::vector<std::string>{"corp.test"}));
  rules_.corporate_zones.insert("lab.test");
  rules_.corporate_zones.insert("not a name");  // never reaches the store
  EXPECT_EQ(apply(), "corp.test lab.test");
  // Still the entry from before the first apply. Had the second apply journaled what it found
  // without restoring first, the narrowed entry would have become the original and the match-all
  // entry would be lost.
  EXPECT_EQ((*read_dns_scope_journal())->original, original_);
  // Not discovered (read from the Cisco service itself): the scope goes.
  EXPECT_EQ(apply(false), "none");
  EXPECT_EQ(dns(), original_);
  EXPECT_EQ(read_routing(kDnsScopeFile), "<missing>");
}

TEST_F(DnsScopeTest, LeavesEntriesItDidNotWriteAlone) {
  ASSERT_EQ(apply(), "corp.test mail.test");
  // The VPN reconnected: a new IPv4 state; the restore only forgets.
  const Value reconnected{Dictionary{{"Addresses", Array{"10.20.5.99"}}, {"InterfaceName", "utun5"}}};
  put(service_ipv4_key(kService), reconnected);
  ASSERT_EQ(error_of(restore_dns_scope()), "ok");
  EXPECT_EQ(dns(), narrowed_);
  EXPECT_EQ(read_routing(kDnsScopeFile), "<missing>");

  // Another program replaced the applied entry.
  put(service_dns_key(kService), original_);
  // The original had to be put back by hand above, because the narrowed entry has no empty match
  // domain and would not be narrowed a second time.
  ASSERT_EQ(apply(), "corp.test mail.test");
  const Value replaced{Dictionary{{"ServerAddresses", Array{"10.20.0.99"}}}};
  put(service_dns_key(kService), replaced);
  ASSERT_EQ(error_of(restore_dns_scope()), "ok");
  // The entry in the store is not the one the journal says was applied, so it belongs to someone
  // else and stays.
  EXPECT_EQ(dns(), replaced);

  // An entry that does not claim every name is never narrowed.
  put(service_dns_key(kService), Value(Dictionary{{"ServerAddresses", Array{"10.20.0.53", "10.20.0.54"}},
                                                  {"SupplementalMatchDomains", Array{"corp.test"}}}));
  EXPECT_EQ(apply(), "none");
  EXPECT_EQ(read_routing(kDnsScopeFile), "<missing>");
}

TEST_F(DnsScopeTest, RefusesTwoSourcesAndBadJournals) {
  // Same IPv4 state and servers as the first service, so both qualify and neither can be
  // preferred. The refusal must come before the journal is written.
  put(service_ipv4_key("SECOND"), ipv4_);
  put(service_dns_key("SECOND"), original_);
  EXPECT_EQ(apply(), "Найдено несколько источников DNS по умолчанию для корпоративного VPN");
  EXPECT_EQ(read_routing(kDnsScopeFile), "<missing>");
  ASSERT_TRUE(network::set_store_value(service_dns_key("SECOND"), std::nullopt));

  const std::string journal = settings::serialize_scope({kService, ipv4_, original_, narrowed_});
  // Each id breaks one part of the rule for service ids: a character outside the set, 129
  // characters against the limit of 128, and no characters at all.
  for (const std::string& service : {std::string("a/b"), std::string(129, 'a'), std::string()}) {
    std::string bad = journal;
    bad.replace(bad.find(kService), kService.size(), service);
    write_routing(kDnsScopeFile, bad);
    EXPECT_EQ(apply(), "Некорректная служба в журнале DNS") << service;
    EXPECT_EQ(error_of(restore_dns_scope()), "Некорректная служба в журнале DNS");
  }
  // Half a million open brackets: nesting this deep must end in an ordinary error instead of
  // exhausting the stack.
  write_routing(kDnsScopeFile, R"({"service":"x","ipv4":)" + std::string(500'000, '[') + "}");
  EXPECT_NE(error_of(restore_dns_scope()), "ok");
  write_routing(kDnsScopeFile, R"({"service":"x"})");
  EXPECT_NE(error_of(restore_dns_scope()), "ok");
  // None of the rejected journals led to a write of the DNS entry.
  EXPECT_EQ(dns(), original_);
}

TEST_F(DnsScopeTest, ConfirmsEachStoreWrite) {
  // The store takes writes but keeps the old value: neither the scope nor its restore is confirmed.
  struct Deaf final : platform::DynamicStore {
    platform::MemoryDynamicStore& inner;
    explicit Deaf(platform::MemoryDynamicStore& s) : inner(s) {}
    Result<std::optional<std::string>> copy_value_xml(std::string_view key) override { return inner.copy_value_xml(key); }
    // Reports success and drops the value, so only reading the entry back can reveal that nothing
    // changed.
    Result<void> set_value_xml(std::string_view, std::string_view) override { return {}; }
    Result<void> remove_value(std::string_view key) override { return inner.remove_value(key); }
    Result<std::vector<std::string>> copy_key_list(std::string_view pattern) override {
      return inner.copy_key_list(pattern);
    }
  } deaf(memory_);
  {
    platform::ScopedDynamicStore installed(deaf);
    EXPECT_EQ(apply(), "macOS не подтвердила рабочие зоны корпоративного DNS");
  }
  EXPECT_NE(read_routing(kDnsScopeFile), "<missing>");  // journal kept; the next apply starts over
  // With the working store back, the leftover journal is no obstacle although the entry it calls
  // applied was never stored.
  EXPECT_EQ(apply(), "corp.test mail.test");
  platform::ScopedDynamicStore installed(deaf);
  EXPECT_EQ(error_of(restore_dns_scope()), "macOS не подтвердила восстановление DNS");
  // The restore could not be confirmed, so the journal stays and the original entry remains
  // available for another try.
  EXPECT_NE(read_routing(kDnsScopeFile), "<missing>");
}

TEST_F(DnsScopeTest, AnApplyStoppedAtAnyStoreStepIsUndoneByTheRestore) {
  // Each store operation of an apply in turn fails, as a crash there would stop it; the restore
  // must then leave the store as it was and no journal behind.
  struct Stopping final : platform::DynamicStore {
    platform::MemoryDynamicStore& inner;
    int stop_at = 0;
    int seen = 0;
    explicit Stopping(platform::MemoryDynamicStore& s) : inner(s) {}
    // One count runs across all four kinds of operation, and only the one numbered stop_at fails;
    // a stop_at of 0 never matches, because the count is raised before the comparison.
    Result<void> step() { return ++seen == stop_at ? fail("stopped") : Result<void>(); }
    Result<std::optional<std::string>> copy_value_xml(std::string_view key) override {
      if (Result<void> s = step(); !s) return fail(s.error());
      return inner.copy_value_xml(key);
    }
    Result<void> set_value_xml(std::string_view key, std::string_view xml) override {
      if (Result<void> s = step(); !s) return s;
      return inner.set_value_xml(key, xml);
    }
    Result<void> remove_value(std::string_view key) override {
      if (Result<void> s = step(); !s) return s;
      return inner.remove_value(key);
    }
    Result<std::vector<std::string>> copy_key_list(std::string_view pattern) override {
      if (Result<void> s = step(); !s) return fail(s.error());
      return inner.copy_key_list(pattern);
    }
  } stopping(memory_);
  const std::map<std::string, std::string> before = memory_.values();
  int stop_at = 1;
  for (;; ++stop_at) {
    std::string result;
    {
      // Installed for the apply only. The restore below then runs on the plain memory store, as it
      // would after a restart.
      platform::ScopedDynamicStore installed(stopping);
      stopping.stop_at = stop_at;
      stopping.seen = 0;
      result = apply();
    }
    ASSERT_EQ(error_of(restore_dns_scope()), "ok") << stop_at;
    EXPECT_EQ(memory_.values(), before) << stop_at;
    EXPECT_EQ(read_routing(kDnsScopeFile), "<missing>") << stop_at;
    // Ends the loop once an apply makes fewer operations than the stop number. An apply of nine
    // operations, for example, fails once in each of rounds 1 to 9, and round 10 sees 9 < 10.
    if (stopping.seen < stop_at) break;  // the apply ran through without reaching the stop
    EXPECT_NE(result, "corp.test mail.test") << stop_at;
  }
  EXPECT_GE(stop_at, 9);  // every read and write of the apply (nine) was a stop once
}

TEST(SameStoreValue, ComparesDictionariesInAnyOrderAndSurvivesTheJournal) {
  const Value a{Dictionary{{"A", 1}, {"B", Array{"x", 2.5}}, {"C", plist::Data{1, 2}}}};
  const Value b{Dictionary{{"C", plist::Data{1, 2}}, {"B", Array{"x", 2.5}}, {"A", 1}}};
  EXPECT_TRUE(same_store_value(a, b));
  // Swapping array elements makes a difference, unlike swapping dictionary keys.
  EXPECT_FALSE(same_store_value(a, Value(Dictionary{{"A", 1}, {"B", Array{2.5, "x"}}, {"C", plist::Data{1, 2}}})));
  EXPECT_FALSE(same_store_value(a, Value(Dictionary{{"A", 1}, {"B", Array{"x", 2.5}}})));
  // The text "1" and the integer 1 are of different kinds and must not compare equal.
  EXPECT_FALSE(same_store_value(Value(Array{"1"}), Value(Array{1})));
  // The value mixes an integer, a real, a string and raw data, so the round trip shows that the
  // journal form keeps these kinds apart.
  Result<settings::Scope> round = settings::parse_scope(settings::serialize_scope({"S", a, a, a}));
  ASSERT_TRUE(round);
  EXPECT_TRUE(same_store_value(round->original, a));
}

}  // namespace
}  // namespace brivel::domain_routing::service
