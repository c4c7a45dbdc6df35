/*
 * Tests the parsing of a typed resource address and of the list of addresses to check. The
 * single-address tests hand in their own set of canonical texts and look at it afterwards, because
 * the parser both reads and extends that set. The list tests cover what goes beyond one address:
 * duplicates, the limit of eight, and which failure is reported when several apply. Error texts
 * are compared whole, so a change of wording has to be made here too.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "profiles/resource_address.h"

namespace brivel::profiles {
namespace {

std::string malformed(std::string_view text) {
  return "Проверьте адрес «" + std::string(text) +
         "». Укажите сайт HTTPS, адрес SSH или TCP с портом. Используйте имя хоста без пути.";
}

// Without a scheme the address is HTTPS on port 443, and SSH falls back to 22. The port is
// compared as a number: "+5432" gives 5432 and "0022" gives 22, so such spellings share one
// canonical text.
TEST(ResourceAddress, ParsesSchemesPortsAndCanonicalText) {
  const struct {
    std::string_view text;
    std::string_view canonical;
  } cases[] = {
      {"portal.corp.example", "https://portal.corp.example:443"},
      {"  portal.corp.example  ", "https://portal.corp.example:443"},
      {"ssh://Git.Corp.Example", "ssh://git.corp.example:22"},
      {"https://portal.corp.example:8443", "https://portal.corp.example:8443"},
      {"tcp://db.corp.example:5432", "tcp://db.corp.example:5432"},
      {"tcp://db.corp.example:+5432", "tcp://db.corp.example:5432"},
      {"ssh://git.corp.example:0022", "ssh://git.corp.example:22"},
      {"tcp://db.corp.example:65535", "tcp://db.corp.example:65535"},
      {"10.1.2.3:1", "https://10.1.2.3:1"},
  };
  for (const auto& c : cases) {
    // A fresh set for each case, since several cases share a canonical text and would otherwise be
    // rejected as duplicates.
    std::set<std::string> seen;
    Result<ResourceAddress> address = parse_resource_address(c.text, seen);
    ASSERT_TRUE(address) << c.text << ": " << address.error().chain();
    EXPECT_EQ(address->canonical(), c.canonical);
    EXPECT_EQ(seen, std::set<std::string>{std::string(c.canonical)});
  }
  std::set<std::string> seen;
  EXPECT_EQ(parse_resource_address("ssh://Git.Corp.Example", seen),
            (ResourceAddress{ResourceScheme::Ssh, "git.corp.example", 22}));
}

TEST(ResourceAddress, RejectsMalformedTextsAsWritten) {
  // TCP has no default port, so it fails without one. Port 0 and 65536 lie just outside the valid
  // range, and the twenty-digit port does not fit even in 64 bits. The scheme word must be in
  // lower case, although the host need not be.
  const std::string_view texts[] = {
      "tcp://db.corp.example",  "tcp://db.corp.example:", "portal.corp.example/path",
      "ftp://files.corp.example", "https://portal.corp.example:0", "https://portal.corp.example:65536",
      "https://portal.corp.example:+", "https://portal.corp.example:-1", "https://portal.corp.example:4a",
      "portal.corp.example.",    "portal",                 "HTTPS://portal.corp.example",
      "",                        " ",                      "https://",
      "https://portal.corp.example:443:1",                 "portal.corp.example:99999999999999999999",
  };
  for (std::string_view text : texts) {
    std::set<std::string> seen;
    Result<ResourceAddress> address = parse_resource_address(text, seen);
    ASSERT_FALSE(address) << text;
    EXPECT_EQ(address.error().chain(), malformed(text));
    // A rejected text must leave no trace, or a later valid address could be taken for a
    // duplicate.
    EXPECT_TRUE(seen.empty());
  }
  // Three labels of 63 bytes, one of 62 and three dots make 254. Dropping one byte gives 253, the
  // longest host accepted.
  std::string long_host = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                          std::string(62, 'd');  // 254 bytes
  std::set<std::string> seen;
  EXPECT_FALSE(parse_resource_address(long_host, seen));
  long_host.pop_back();
  EXPECT_TRUE(parse_resource_address(long_host, seen));
}

TEST(ResourceChecks, SecondSpellingOfTheSameResourceIsADuplicate) {
  Result<std::vector<ResourceAddress>> checks =
      parse_resource_checks({"portal.corp.example", "https://PORTAL.corp.example:443"});
  ASSERT_FALSE(checks);
  // The message quotes the second text as typed, not its canonical form.
  EXPECT_EQ(checks.error().chain(), "Адрес для проверки указан дважды: https://PORTAL.corp.example:443");

  checks = parse_resource_checks({"ssh://git.corp.example", "tcp://git.corp.example:22"});
  ASSERT_TRUE(checks) << checks.error().chain();  // same port, other scheme: another resource
}

TEST(ResourceChecks, AtMostEightCountedBeforeParsing) {
  std::vector<std::string> texts;
  for (int i = 0; i < 8; ++i) texts.push_back("host" + std::to_string(i) + ".corp.example");
  Result<std::vector<ResourceAddress>> checks = parse_resource_checks(texts);
  ASSERT_TRUE(checks);
  EXPECT_EQ(checks->size(), 8u);
  EXPECT_EQ((*checks)[7].host, "host7.corp.example");

  // The ninth text is invalid as well, so getting the message about the limit proves that counting
  // comes before parsing.
  texts.push_back("not a host");
  checks = parse_resource_checks(texts);
  ASSERT_FALSE(checks);
  EXPECT_EQ(checks.error().chain(), "Для проверки доступности можно указать до 8 адресов");

  checks = parse_resource_checks({});
  ASSERT_TRUE(checks);
  EXPECT_TRUE(checks->empty());

  // The list holds both a malformed text and a later duplicate; the malformed one comes first and
  // is the one reported.
  checks = parse_resource_checks({"a.example", "bad", "a.example"});
  ASSERT_FALSE(checks);
  EXPECT_EQ(checks.error().chain(), malformed("bad"));
}

}  // namespace
}  // namespace brivel::profiles
