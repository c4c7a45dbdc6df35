/*
 * Follows the direct rules from typed text to disk and back. The two tabs, zones and addresses,
 * are parsed into sets of zones, sites and IPv4 addresses; the sets are turned back into tab text,
 * saved as JSON and loaded again. Text and file errors are compared as whole message chains, so
 * wording, tab name and line number are all part of what is pinned. The file tests work on a path
 * under a test root, the parser tests on strings alone.
 */
#include "domain_routing/direct_rules_file.h"

#include <sys/stat.h>

#include <fstream>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "platform/test_sysroot.h"

namespace brivel::domain_routing {
namespace {

using settings::DirectRules;
using settings::Ipv4Address;

// Shared tail of the domain errors; the cases put the tab's name and the line number in front of
// it.
constexpr std::string_view kDomain = "Введите доменное имя без протокола, порта и пути";

// Folds success into "ok", so one expected column can hold accepted and refused input alike.
std::string parse_error(std::string_view zones, std::string_view addresses) {
  Result<DirectRules> rules = parse_direct_rules_text(zones, addresses);
  return rules ? std::string("ok") : rules.error().chain();
}

// Joins `count` lines counted from 0, each with its newline: ("z", 128, ".example") gives
// z0.example to z127.example. The last newline leaves an empty line at the end, which the parser
// must not count as an entry.
std::string numbered(std::string_view prefix, int count, std::string_view suffix) {
  std::string out;
  for (int i = 0; i < count; ++i) out += fmt::format("{}{}{}\n", prefix, i, suffix);
  return out;
}

TEST(ParseDirectRulesText, ZonesAreStoredInAsciiWithoutPublicZones) {
  // The first five entries are spellings of two public zones, ru and рф, and leave nothing behind.
  // Case, outer blanks, a carriage return and a dot at either end are dropped too, so both
  // corp.example lines become one entry.
  Result<DirectRules> rules =
      parse_direct_rules_text("РФ\nрф\n.ru\nru.\nxn--p1ai\n\n  Corp.Example.  \r\n.corp.example\nintranet\nпример.испытание", "");
  ASSERT_TRUE(rules) << rules.error().chain();
  EXPECT_EQ(rules->zones, (std::set<std::string>{"corp.example", "intranet", "xn--e1afmkfd.xn--80akhbyknj4f"}));
  EXPECT_TRUE(rules->sites.empty());
  EXPECT_TRUE(rules->ips.empty());
}

TEST(ParseDirectRulesText, AddressesTextHoldsSitesAndAddresses) {
  Result<DirectRules> rules = parse_direct_rules_text(
      "", "\u00a0Shop.Example\u3000\n192.168.1.1\n198.20.0.1\n10.0.0.1\n10.0.0.1\nshop.ru\nсайт.рф");
  ASSERT_TRUE(rules) << rules.error().chain();
  EXPECT_EQ(rules->sites, (std::set<std::string>{"shop.example", "shop.ru", "xn--80aswg.xn--p1ai"}));
  EXPECT_EQ(rules->ips, (std::set<Ipv4Address>{*Ipv4Address::parse("10.0.0.1"), *Ipv4Address::parse("192.168.1.1"),
                                               *Ipv4Address::parse("198.20.0.1")}));
}

TEST(ParseDirectRulesText, BadLinesNameTheirTabAndLine) {
  const std::string zones_line = fmt::format("Зоны, строка 1: {}", kDomain);
  const std::string sites_line = fmt::format("Адреса, строка 1: {}", kDomain);
  const struct {
    std::string zones, addresses;
    std::string expected;
  } cases[] = {
      {"http://x.ru", "", zones_line},
      {"x.ru:8080", "", zones_line},
      {"x.ru/path", "", zones_line},
      {"a..b", "", zones_line},
      {"*.x.ru", "", zones_line},
      {"a b.example", "", zones_line},
      {"-a.example", "", zones_line},
      {"a_b.example", "", zones_line},
      {"10.0.0.1", "", zones_line},
      {"example.123", "", zones_line},
      {"..example", "", zones_line},
      {std::string(250, 'a'), "", zones_line},
      {"", "http://x.ru", sites_line},
      {"", "x.ru:8080", sites_line},
      {"", "*.x.ru", sites_line},
      {"", "a..b", sites_line},
      {"", "intranet", sites_line},
      {"", "010.0.0.1", sites_line},
      {"", ".shop.example", sites_line},
      {"ok.example\n\nbad zone", "", fmt::format("Зоны, строка 3: {}", kDomain)},
      {"", "shop.example\r\n\r\nhttps://x.ru/", fmt::format("Адреса, строка 3: {}", kDomain)},
      {"bad zone", "bad site", zones_line},
      {"intranet", "", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.zones, c.addresses), c.expected) << c.zones << "|" << c.addresses;
}

// Only the total length may decide here, so each label stays under DNS's own limit of 63 bytes.
TEST(ParseDirectRulesText, LongNamesAreLimitedTo248Bytes) {
  // DNS allows 253 bytes; the rules keep 5 bytes spare.
  const std::string label(62, 'a');
  // 56 + 1 + 62 + 1 + 62 + 1 + 62 + 3 = 248 bytes.
  const std::string name248 = std::string(56, 'b') + "." + label + "." + label + "." + label + ".ru";
  ASSERT_EQ(name248.size(), 248u);
  EXPECT_EQ(parse_error(name248, ""), "ok");
  // One more byte makes 249; the first label grows to just 57, so the refusal can come from
  // nothing but the total.
  EXPECT_EQ(parse_error("c" + name248, ""), fmt::format("Зоны, строка 1: {}", kDomain));
}

TEST(ParseDirectRulesText, SpecialAddressesAreRefused) {
  for (std::string_view address : {"127.0.0.1", "0.1.2.3", "224.0.0.1", "255.255.255.255", "169.254.1.1",
                                   "198.18.0.1", "198.19.255.255"}) {
    EXPECT_EQ(parse_error("", fmt::format("ok.example\n{}", address)),
              "Адреса, строка 2 — нужен индивидуальный IPv4 вне служебных диапазонов")
        << address;
  }
  // Private ranges are accepted, since a direct rule may well point into a local network.
  for (std::string_view address : {"198.20.0.1", "192.168.1.1", "10.0.0.1", "172.16.0.1", "223.255.255.255",
                                   "198.17.255.255", "169.253.0.1"}) {
    EXPECT_EQ(parse_error("", address), "ok") << address;
  }
}

TEST(ParseDirectRulesText, AtMost128EntriesPerTab) {
  const std::string limit = "Можно сохранить до 128 записей на вкладку";
  // Sites and addresses share the limit of their tab: 100 + 28 = 128 passes, while 100 + 29 below
  // does not. The zones tab is counted apart.
  EXPECT_EQ(parse_error(numbered("z", 128, ".example"), numbered("s", 100, ".example") + numbered("10.0.0.", 28, "")),
            "ok");
  EXPECT_EQ(parse_error(numbered("z", 129, ".example"), ""), limit);
  EXPECT_EQ(parse_error("", numbered("s", 100, ".example") + numbered("10.0.0.", 29, "")), limit);
  // These are 129 lines but 128 different zones, so the limit applies to the entries left after
  // duplicates merge.
  EXPECT_EQ(parse_error(numbered("z", 128, ".example") + "z0.example\n", ""), "ok");
  // The count comes after the lines: a bad line behind the limit is still reported.
  EXPECT_EQ(parse_error(numbered("z", 129, ".example") + "bad zone", ""),
            fmt::format("Зоны, строка 130: {}", kDomain));
}

TEST(DirectRulesText, ShowsUnicodeNamesThenAddressesInNumericOrder) {
  Result<DirectRules> rules =
      parse_direct_rules_text("пример.испытание\ncorp.example", "сайт.рф\na.example\n10.0.0.2\n9.0.0.1");
  ASSERT_TRUE(rules);
  EXPECT_EQ(direct_rules_text(*rules), (DirectRulesText{"corp.example\nпример.испытание",
                                                        "a.example\nсайт.рф\n9.0.0.1\n10.0.0.2"}));
  EXPECT_EQ(direct_rules_text(DirectRules{}), (DirectRulesText{"", ""}));
  Result<DirectRules> empty = parse_direct_rules_text("", "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, DirectRules{});
}

class DirectRulesFileTest : public ::testing::Test {
 protected:
  // The temporary stream closes at the end of the statement, so the text is on disk before
  // anything loads it. Old content is replaced. The parent folder has to exist already, which is
  // why the callers create it first.
  void write(std::string_view text) { std::ofstream(path_) << text; }
  std::string load_error() {
    Result<DirectRules> rules = load_direct_rules(path_);
    return rules ? std::string("ok") : rules.error().chain();
  }

  platform::TestSysroot root_;
  // Built from root_, so it has to stay declared after it: members are initialised in declaration
  // order.
  std::filesystem::path path_ = root_.path("/Users/me/Library/Application Support/Pathmere/direct-rules.json");
};

TEST_F(DirectRulesFileTest, SavesPrettyAndLoadsBack) {
  Result<DirectRules> rules = parse_direct_rules_text("corp.example", "shop.example\n10.0.0.2\n9.0.0.1");
  ASSERT_TRUE(rules);
  ASSERT_TRUE(save_direct_rules(*rules, path_));
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  // The mask keeps the set-id and sticky bits as well, so the mode must be exactly read and write
  // for the owner.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  std::ifstream in(path_);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Pins the bytes: two-space indent, the keys in this order, addresses by value and no newline at
  // the end.
  EXPECT_EQ(text,
            "{\n  \"zones\": [\n    \"corp.example\"\n  ],\n  \"sites\": [\n    \"shop.example\"\n  ],\n"
            "  \"ips\": [\n    \"9.0.0.1\",\n    \"10.0.0.2\"\n  ]\n}");
  Result<DirectRules> loaded = load_direct_rules(path_);
  ASSERT_TRUE(loaded) << loaded.error().chain();
  EXPECT_EQ(*loaded, *rules);
}

TEST_F(DirectRulesFileTest, MissingFileIsEmptyRules) {
  // Nothing has been saved yet; that counts as having no rules, not as a failure.
  Result<DirectRules> rules = load_direct_rules(path_);
  ASSERT_TRUE(rules);
  EXPECT_EQ(*rules, DirectRules{});
}

TEST_F(DirectRulesFileTest, RefusesWhatTheEditorCouldNotHaveSaved) {
  std::filesystem::create_directories(path_.parent_path());
  const struct {
    std::string_view file;
    std::string expected;
  } cases[] = {
      {R"({"zones":["ru"],"sites":[],"ips":[]})", "Некорректные сохранённые правила"},
      {R"({"zones":["Corp.example"],"sites":[],"ips":[]})", "Некорректные сохранённые правила"},
      {R"({"zones":["пример.рф"],"sites":[],"ips":[]})", "Некорректные сохранённые правила"},
      {R"({"zones":[".corp.example"],"sites":[],"ips":[]})", "Некорректные сохранённые правила"},
      {R"({"zones":["a.example\nb.example"],"sites":[],"ips":[]})", "Некорректные сохранённые правила"},
      {R"({"zones":[],"sites":["10.0.0.1"],"ips":[]})", "Некорректные сохранённые правила"},
      {R"({"zones":["bad zone"],"sites":[],"ips":[]})", fmt::format("Зоны, строка 1: {}", kDomain)},
      {R"({"zones":[],"sites":[],"ips":["127.0.0.1"]})",
       "Адреса, строка 1 — нужен индивидуальный IPv4 вне служебных диапазонов"},
      {R"({"zones":[],"sites":[]})", "missing field `ips` at line 1 column 23"},
      {R"({"zones":[],"sites":[],"ips":[]} x)", "trailing characters at line 1 column 34"},
      {"{\"zones\":[],\"sites\":[],\"ips\":[]}\n\r\t ", "ok"},
  };
  for (const auto& c : cases) {
    write(c.file);
    EXPECT_EQ(load_error(), c.expected) << c.file;
  }
}

TEST_F(DirectRulesFileTest, SymbolicLinkInPlaceOfTheFileIsAnError) {
  std::filesystem::create_directories(path_.parent_path());
  // The target holds text the table above loads as "ok", so only the link can be the reason for
  // the error.
  std::ofstream(root_.path("/real.json")) << R"({"zones":[],"sites":[],"ips":[]})";
  std::filesystem::create_symlink(root_.path("/real.json"), path_);
  EXPECT_NE(load_error(), "ok");
}

TEST(SaveDirectRules, NeedsAParentFolder) {
  // A bare file name has an empty parent path, which must be refused before anything is written.
  Result<void> saved = save_direct_rules(DirectRules{}, "direct-rules.json");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().chain(), "Нет каталога правил");
}

}  // namespace
}  // namespace brivel::domain_routing
