/*
 * Checks the journal's JSON form against golden files, its defaults, its key order and the
 * reader's error texts. fresh() gives a newly started journal, and full() builds on it to fill the
 * lists, maps and optional values. kRequiredOnly is the smallest accepted text, with one unknown
 * key added; the later tests cut, extend or replace parts of it to reach single cases.
 */
#include <string>

#include <gtest/gtest.h>

#include "settings/model/journal.h"
#include "settings/model/testdata_reader.h"

namespace brivel::settings {
namespace {

constexpr std::string_view kHosts = "127.0.0.1 localhost\n255.255.255.255 broadcasthost\n";
// The name holds Cyrillic letters and guillemets, so the golden files also cover text outside
// ASCII.
const Service kService{"5F1C2A3B-0D4E-4F60-8A7B-9C0D1E2F3A4B", "Cisco AnyConnect «Офис»"};

Journal fresh() { return new_journal(501, config::default_config(), kService, "192.168.1.1", "en0", std::string(kHosts)); }

// Changes here must be matched in the journal_full golden files, which hold this value in pretty
// and compact form.
Journal full() {
  Journal journal = fresh();
  // The largest value a 32-bit uid can hold.
  journal.uid = 4294967295u;
  journal.config.vpn_service = "Corp";
  journal.config.vpn_hosts = {"vpn.corp.lan"};
  journal.config.corporate_resources = {"wiki.corp.lan", "git.corp.lan"};
  // Deliberately unsorted: routes are a list, so their order must survive the round trip.
  journal.routes = {"203.0.113.5", "9.9.9.9", "10.0.0.1"};
  journal.route_flags = {{"9.9.9.9", {"HOST", "GATEWAY"}},
                         {"203.0.113.5", {"GATEWAY", "HOST", "STATIC"}},
                         {"10.0.0.1", {"GATEWAY", "HOST", "STATIC"}}};
  journal.pf_entries = {{"amn/110.allowNets", "allownets", "203.0.113.5"}, {"amn/310.blockDNS", "dnsaddr", "10.0.0.1"}};
  // The keys differ only in case and must stay two entries, and an empty address list must stay
  // present.
  journal.login_mappings = {{"vpn.corp.lan", {"203.0.113.5", "203.0.113.6"}}, {"VPN.corp.lan", {}}};
  journal.hosts_flush_pending = true;
  journal.hosts_pending_before = std::string(kHosts);
  journal.hosts_after = std::string(kHosts) + "203.0.113.5 vpn.corp.lan # Brivel\n";
  // Mixes strings, an integer, a negative fraction, booleans and arrays, since each kind of
  // property list value has to come back with its type.
  journal.dns_before = plist::Value(plist::Dictionary{
      {"ServerAddresses", plist::Array{"10.1.1.1", "10.1.1.2"}},
      {"SearchOrder", 1},
      {"ConfirmedServiceID", "X"},
      {"Weight", -2.5},
      {"Flags", plist::Array{true, false}},
  });
  journal.dns_removed = true;
  journal.dns_flush_pending = true;
  journal.phase = std::string(phase::kCorporateDns);
  journal.preserve_cisco_on_failure = true;
  journal.scoped_default_added = true;
  return journal;
}

TEST(JournalJson, GoldenFormsWriteAndReadBack) {
  const struct {
    std::string_view name;
    Journal journal;
  } cases[] = {{"journal_new", fresh()}, {"journal_full", full()}};
  for (const auto& c : cases) {
    std::string pretty = read_testdata(std::string(c.name) + ".pretty.json");
    // Compares the whole text, so indentation, key order and the absent final line feed all count.
    EXPECT_EQ(serialize_journal(c.journal), pretty) << c.name;
    // Both layouts must read back to the same journal; the compact file is only read here, not
    // written.
    for (const std::string& text : {pretty, read_testdata(std::string(c.name) + ".compact.json")}) {
      Result<Journal> back = parse_journal(text);
      ASSERT_TRUE(back) << c.name << ": " << back.error().chain();
      EXPECT_EQ(*back, c.journal) << c.name;
    }
  }
}

TEST(JournalJson, NewJournalStartsPreparingWithNothingRecorded) {
  Journal journal = fresh();
  EXPECT_EQ(journal.version, 1u);
  EXPECT_EQ(journal.phase, "preparing");
  EXPECT_EQ(journal.hosts_before, kHosts);
  EXPECT_EQ(journal.hosts_after, kHosts);
  // An absent value differs from an empty text: nothing is pending yet.
  EXPECT_FALSE(journal.hosts_pending_before);
  EXPECT_FALSE(journal.dns_before);
  EXPECT_TRUE(journal.routes.empty() && journal.route_flags.empty() && journal.pf_entries.empty() &&
              journal.login_mappings.empty());
}

constexpr std::string_view kRequiredOnly = R"({
  "phase": "active", "dns_removed": false, "hosts_after": "b", "hosts_before": "a", "pf_entries": [],
  "routes": ["10.0.0.1"], "interface": "en0", "gateway": "192.168.1.1",
  "service": {"id": "s", "name": "n"},
  "config": {"vpn_hosts": [], "corporate_resources": [], "dns_resolver": "1.1.1.1", "connection_timeout_seconds": 30},
  "uid": 501, "version": 1, "comment": {"ignored": [1, 2]}
})";

// The 8 keys left out take their defaults on reading and appear in the text on the next write.
TEST(JournalJson, RequiredKeysOnlyReadDefaultsAndWriteAllTwentyKeys) {
  Result<Journal> journal = parse_journal(kRequiredOnly);
  ASSERT_TRUE(journal) << journal.error().chain();
  EXPECT_TRUE(journal->route_flags.empty());
  EXPECT_TRUE(journal->login_mappings.empty());
  EXPECT_FALSE(journal->hosts_flush_pending || journal->dns_flush_pending || journal->preserve_cisco_on_failure ||
               journal->scoped_default_added);
  EXPECT_FALSE(journal->hosts_pending_before);
  EXPECT_FALSE(journal->dns_before);

  std::string written = serialize_journal(*journal);
  Result<json::Value> value = json::parse(written);
  ASSERT_TRUE(value);
  std::vector<std::string> keys;
  // Collects the keys as they appear in the written text, so the comparison below checks their
  // order as well as their presence.
  for (const json::Member& member : *value->as_object()) keys.push_back(member.key);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "version", "uid", "config", "service", "gateway", "interface", "routes", "route_flags",
                      "pf_entries", "login_mappings", "hosts_flush_pending", "hosts_pending_before", "hosts_before",
                      "hosts_after", "dns_before", "dns_removed", "dns_flush_pending", "phase",
                      "preserve_cisco_on_failure", "scoped_default_added"}));
  EXPECT_EQ(written.find("comment"), std::string::npos);  // an unknown key is dropped by the next write
  // Empty maps and absent optionals are written out as {} and null; their keys are not dropped.
  EXPECT_NE(written.find("\"route_flags\": {},"), std::string::npos);
  EXPECT_NE(written.find("\"dns_before\": null,"), std::string::npos);
}

TEST(JournalJson, RequiredKeysAndNestedRecordsFailWithTheReadersText) {
  auto without = [](std::string_view key) {
    std::string text(kRequiredOnly);
    std::size_t at = text.find("\"" + std::string(key) + "\"");
    std::size_t end = text.find(',', at);
    text.erase(at, end - at + 1);
    return text;
  };
  // Most of these texts lack required keys too, yet the first fault met is the one reported,
  // because missing keys are noticed only at the closing brace. The nested config refuses the
  // unknown `note`, although the journal itself ignores unknown keys. For the uid, -1 is an
  // integer but outside the u32 range, hence "invalid value" and not "invalid type".
  const struct {
    std::string text;
    std::string_view error;
  } cases[] = {
      {without("dns_removed"), "missing field `dns_removed` at line 7 column 1"},
      {without("phase"), "missing field `phase` at line 7 column 1"},
      {without("hosts_before"), "missing field `hosts_before` at line 7 column 1"},
      {R"({"version":1,"uid":501,"config":{"vpn_hosts":[],"corporate_resources":[],"dns_resolver":"1.1.1.1",)"
       R"("connection_timeout_seconds":30,"note":1}})",
       "unknown field `note`, expected one of `vpn_service`, `vpn_hosts`, `corporate_resources`, `dns_resolver`, "
       "`connection_timeout_seconds` at line 1 column 136"},
      {R"({"pf_entries":[5]})", "invalid type: integer `5`, expected struct PfEntry at line 1 column 16"},
      {R"({"pf_entries":[{"anchor":"a","table":"t"}]})", "missing field `ip` at line 1 column 41"},
      {R"({"uid":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 9"},
      {R"({"phase":"x","phase":"y"})", "duplicate field `phase` at line 1 column 20"},
      {"[]", "invalid length 0, expected struct Journal with 20 elements at line 1 column 2"},
      {"true", "invalid type: boolean `true`, expected struct Journal at line 1 column 4"},
      {std::string(kRequiredOnly) + " ,", "trailing characters at line 7 column 3"},
  };
  for (const auto& c : cases) {
    Result<Journal> journal = parse_journal(c.text);
    // Stops the whole test if a text is accepted, since error() below needs a failed result.
    ASSERT_FALSE(journal) << c.text;
    EXPECT_EQ(journal.error().chain(), c.error) << c.text;
  }
}

TEST(JournalJson, PfEntryIgnoresUnknownKeysAndEntriesCompareByAllFields) {
  std::string text(kRequiredOnly);
  // 16 is the length of the text `"pf_entries": []`, so exactly the empty list and its key are
  // replaced. The new entry has its keys out of order and an unknown `why`.
  text.replace(text.find("\"pf_entries\": []"), 16,
               R"("pf_entries": [{"ip": "1.2.3.4", "why": "x", "table": "dnsaddr", "anchor": "amn/310.blockDNS"}])");
  Result<Journal> journal = parse_journal(text);
  ASSERT_TRUE(journal) << journal.error().chain();
  ASSERT_EQ(journal->pf_entries.size(), 1u);
  EXPECT_EQ(journal->pf_entries[0], (PfEntry{"amn/310.blockDNS", "dnsaddr", "1.2.3.4"}));
  // Differs from the entry only in `table`, which must be enough to make the two unequal.
  EXPECT_NE(journal->pf_entries[0], (PfEntry{"amn/310.blockDNS", "allownets", "1.2.3.4"}));
}

TEST(JournalJson, DnsBeforeComesBackAsTheSameDictionary) {
  Journal journal = fresh();
  // Nested data of this kind is what a rollback would put back, so it has to survive being stored
  // as JSON.
  journal.dns_before = plist::Value(plist::Dictionary{
      {"ServerAddresses", plist::Array{"10.1.1.1", "10.1.1.2"}}, {"SupplementalMatchOrder", 100000}});
  Result<Journal> back = parse_journal(serialize_journal(journal));
  ASSERT_TRUE(back);
  ASSERT_TRUE(back->dns_before);
  EXPECT_EQ(*back->dns_before, *journal.dns_before);
  // Asks for the integer explicitly, to pin the number's type as well as its value.
  EXPECT_EQ(back->dns_before->find("SupplementalMatchOrder")->as_integer(), 100000);
}

}  // namespace
}  // namespace brivel::settings
