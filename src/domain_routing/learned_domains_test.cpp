/*
 * Runs the learning pass against a file in a temporary system root and compares the rules it
 * returns with the text it leaves on disk. A test calls the pass repeatedly, changing the profile
 * or the announcement in between, so the file is the only memory carried from one pass to the
 * next. Expected file texts are compared byte for byte, since the order of keys and names is part
 * of the behavior.
 */
#include "domain_routing/learned_domains.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "core/json.h"
#include "platform/test_sysroot.h"

namespace brivel::domain_routing {
namespace {

class LearnedDomainsTest : public ::testing::Test {
 protected:
  LearnedDomainsTest() {
    config_.vpn_service = "Corp VPN";
    config_.vpn_hosts = {"vpn1.corp.example", "vpn2.corp.example"};
    config_.corporate_resources = {"git.corp.example"};
  }

  // Takes the announcement of one pass; `std::nullopt` stands for a connection that is down.
  Result<RoutingRules> pass(std::optional<CorporateDns> dns) { return update_learned_domains(config_, dns, file_); }
  static CorporateDns announcing(std::set<std::string> domains) {
    CorporateDns dns;
    dns.interface = "utun4";
    dns.servers = {"10.0.0.1"};
    dns.domains = std::move(domains);
    return dns;
  }
  // A missing file reads as an empty string, so tests that care about its existence ask the file
  // system.
  std::string file_text() const {
    std::ifstream in(file_, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  void write_file(std::string_view text) const { std::ofstream(file_, std::ios::binary) << text; }
  // Turns success into "ok", so that one string comparison covers both the outcome and the
  // message.
  std::string pass_error(std::optional<CorporateDns> dns) {
    Result<RoutingRules> rules = pass(std::move(dns));
    return rules ? std::string("ok") : rules.error().chain();
  }

  platform::TestSysroot root_;
  std::filesystem::path file_ = root_.path("/learned.json");
  config::Config config_ = config::default_config();
};

TEST_F(LearnedDomainsTest, WithoutAnythingLearnedNoFileIsWritten) {
  Result<RoutingRules> rules = pass(std::nullopt);
  ASSERT_TRUE(rules) << rules.error().chain();
  // With nothing learned, the zones come from the configured corporate resources alone, and the
  // VPN hosts stay in a set of their own.
  EXPECT_EQ(rules->corporate_zones, (std::set<std::string>{"git.corp.example"}));
  EXPECT_EQ(rules->vpn_hosts, (std::set<std::string>{"vpn1.corp.example", "vpn2.corp.example"}));
  EXPECT_FALSE(std::filesystem::exists(file_));
  ASSERT_TRUE(pass(announcing({})));
  EXPECT_FALSE(std::filesystem::exists(file_));
}

TEST_F(LearnedDomainsTest, LearnsValidZonesOnceAndKeepsThemWhileTheConnectionIsDown) {
  // "bad name" is no valid zone and is dropped. "Lab.Corp.Example" is stored as announced and
  // lowercased only in the rules; in the file it comes first because capital letters sort before
  // small ones by bytes.
  Result<RoutingRules> rules = pass(announcing({"corp.example", "bad name", "Lab.Corp.Example", "intranet"}));
  ASSERT_TRUE(rules) << rules.error().chain();
  EXPECT_EQ(rules->corporate_zones,
            (std::set<std::string>{"corp.example", "git.corp.example", "intranet", "lab.corp.example"}));
  EXPECT_EQ(file_text(),
            R"({"[\"Corp VPN\",[\"vpn1.corp.example\",\"vpn2.corp.example\"]]":["Lab.Corp.Example","corp.example","intranet"]})");
  struct stat st {};
  ASSERT_EQ(stat(file_.c_str(), &st), 0);
  // The mask drops the file type but keeps the special bits, so the mode must be exactly 0600.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // The same announcement writes nothing: a marker in the file would otherwise be lost.
  write_file(file_text() + " ");
  ASSERT_TRUE(pass(announcing({"corp.example"})));
  EXPECT_TRUE(file_text().ends_with(" "));

  Result<RoutingRules> offline = pass(std::nullopt);
  ASSERT_TRUE(offline);
  EXPECT_EQ(offline->corporate_zones, rules->corporate_zones);
}

TEST_F(LearnedDomainsTest, KeysNameTheServiceAndTheHostsInProfileOrder) {
  config_.vpn_service.reset();
  EXPECT_EQ(learned_key(config_), R"([null,["vpn1.corp.example","vpn2.corp.example"]])");
  config::Config swapped = config_;
  swapped.vpn_hosts = {"vpn2.corp.example", "vpn1.corp.example"};
  EXPECT_NE(learned_key(swapped), learned_key(config_));

  // A name learned under one host order must not appear under the other, as the two orders are two
  // profiles.
  ASSERT_TRUE(pass(announcing({"one.example"})));
  config_ = swapped;
  Result<RoutingRules> rules = pass(std::nullopt);
  ASSERT_TRUE(rules);
  EXPECT_FALSE(rules->corporate_zones.contains("one.example"));
}

TEST_F(LearnedDomainsTest, ReadingTheFile) {
  const std::string key = learned_key(config_);
  // The profile's key as it looks inside a JSON string, with its quotes escaped.
  const std::string escaped = R"([\"Corp VPN\",[\"vpn1.corp.example\",\"vpn2.corp.example\"]])";
  // Doubled braces are literal ones for the formatter. `{0}` puts the same key in twice, so the
  // later value has to win, and the repeated name inside it collapses into one.
  write_file(fmt::format(R"({{"{0}":["old.example"],"{0}":["new.example","new.example"]}})", escaped));
  Result<RoutingRules> rules = pass(std::nullopt);
  ASSERT_TRUE(rules) << rules.error().chain();
  EXPECT_TRUE(rules->corporate_zones.contains("new.example"));
  EXPECT_FALSE(rules->corporate_zones.contains("old.example"));

  // Columns count from 1 and point at the end of the offending token: in the second case the
  // closing quote is character 16. An empty file is an error too, unlike a missing one.
  const struct {
    std::string_view text;
    std::string expected;
  } cases[] = {
      {R"({"k":["a.example"]} x)", "trailing characters at line 1 column 21"},
      {R"({"k":"a.example"})", "invalid type: string \"a.example\", expected a sequence at line 1 column 16"},
      {R"({"k":[1]})", "invalid type: integer `1`, expected a string at line 1 column 7"},
      {R"([])", "invalid type: sequence, expected a map at line 1 column 0"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    write_file(c.text);
    EXPECT_EQ(pass_error(std::nullopt), c.expected) << c.text;
  }
}

TEST_F(LearnedDomainsTest, SymbolicLinkInPlaceOfTheFileFailsThePass) {
  // The link's target exists and holds a valid empty object, so the failure comes from the link
  // itself and not from what it points to.
  std::ofstream(root_.path("/other.json")) << "{}";
  std::filesystem::create_symlink("/other.json", file_);  // the Mac's path: it resolves in the sysroot
  EXPECT_NE(pass_error(std::nullopt), "ok");
}

TEST_F(LearnedDomainsTest, StaysBoundedWhenFedThousandsOfDomains) {
  // Many profiles, each announcing new long names pass after pass.
  for (int round = 0; round < 40; ++round) {
    // Twelve services rotate through eight places, so a returning service finds its old entry
    // already pushed out by the eleven used in between. This exercises the limit on profiles; the
    // next test exercises the one on names.
    config_.vpn_service = fmt::format("Service {}", round % 12);
    std::set<std::string> domains;
    for (int i = 0; i < 100; ++i) {
      // The round number makes every round's names new, and a label of 60 characters stays within
      // the 63 that DNS permits.
      domains.insert(fmt::format("{}.r{}-n{}.corp.example", std::string(60, 'd'), round, i));
    }
    Result<RoutingRules> rules = pass(announcing(domains));
    ASSERT_TRUE(rules) << rules.error().chain();
    // The newest announcement always reaches the rule set.
    for (const std::string& domain : domains) ASSERT_TRUE(rules->corporate_zones.contains(domain));
  }
  const std::string text = file_text();
  EXPECT_LT(text.size(), 256u * 1024u);
  Result<LearnedDomains> learned = parse_learned_domains(text);
  ASSERT_TRUE(learned);
  EXPECT_LE(learned->entries.size(), kMaxLearnedProfiles);
  for (const LearnedEntry& entry : learned->entries) EXPECT_LE(entry.domains.size(), kMaxLearnedDomainsPerProfile);
  // The profile of the last round, "Service 3" since 39 % 12 is 3, must be the last entry.
  EXPECT_EQ(learned->entries.back().key, learned_key(config_));
}

TEST_F(LearnedDomainsTest, APassUsesEverythingAnnouncedWhateverTheFileKeeps) {
  std::set<std::string> domains;
  // 130 names are two more than the file keeps. The rules must hold all of them, while the stored
  // entry is cut to 128.
  for (int i = 0; i < 130; ++i) domains.insert(fmt::format("zone{:03}.corp.example", i));
  Result<RoutingRules> rules = pass(announcing(domains));
  ASSERT_TRUE(rules) << rules.error().chain();
  for (const std::string& domain : domains) EXPECT_TRUE(rules->corporate_zones.contains(domain)) << domain;
  Result<LearnedDomains> learned = parse_learned_domains(file_text());
  ASSERT_TRUE(learned);
  EXPECT_EQ(learned->find(learned_key(config_))->domains.size(), kMaxLearnedDomainsPerProfile);
}

TEST_F(LearnedDomainsTest, TheBoundDropsTheProfilesUnusedTheLongest) {
  auto use = [&](char profile, std::optional<CorporateDns> dns) {
    config_.vpn_service = std::string("Service ") + profile;
    ASSERT_TRUE(pass(std::move(dns))) << profile;
  };
  // Eight profiles learn in turn; the first is then used again before a ninth learns.
  for (char profile = 'A'; profile <= 'H'; ++profile) use(profile, announcing({std::string(1, profile) + ".example"}));
  // A has names but is no longer last, so this use rewrites the file although nothing is learned:
  // the order becomes B to H, then A.
  use('A', std::nullopt);
  const std::string after_reuse = file_text();
  use('A', std::nullopt);
  EXPECT_EQ(file_text(), after_reuse) << "still the last used: nothing to write";
  // The ninth profile pushes out the front entry, which is now B and no longer A.
  use('I', announcing({"i.example"}));

  Result<LearnedDomains> learned = parse_learned_domains(file_text());
  ASSERT_TRUE(learned);
  std::vector<std::string> services;
  for (const LearnedEntry& entry : learned->entries) {
    // The key is itself JSON with the service as its first element; cutting the 8 characters of
    // "Service " leaves the profile's letter.
    services.push_back(json::parse(entry.key)->as_array()->at(0).as_string()->substr(8));
  }
  EXPECT_EQ(services, (std::vector<std::string>{"C", "D", "E", "F", "G", "H", "A", "I"}));
}

}  // namespace
}  // namespace brivel::domain_routing
