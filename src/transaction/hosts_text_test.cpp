/*
 * Checks the hosts text functions on whole literal file texts. Each table row holds an input and
 * the exact text or value expected, so a changed blank, tab or line ending fails the row, and the
 * row's name or input is streamed into the failure to tell which one it was. No test reads or
 * writes a file, and the tests share no state, so they can run in any order.
 */
#include "transaction/hosts_text.h"

#include <gtest/gtest.h>

namespace brivel::transaction {
namespace {

// A line that loses a name is rebuilt: one tab after the address, single blanks between the names
// left. A line that loses none must come back with its odd spacing intact. The zoned `fe80::1%lo0`
// line stays although it maps a managed name, because a zoned word does not count as an address.
TEST(StripManagedNames, TakesManagedNamesOutOfAddressLinesOnly) {
  // The set is lowercase, as the function requires; the input `VPN.Corp.Test` shows that the
  // file's side is matched without regard to case.
  const std::set<std::string> managed{"vpn.corp.test", "a.test"};
  const struct {
    const char* name;
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"last name with a comment keeps the comment", "10.1.1.1 vpn.corp.test # corp\n", "# corp\n"},
      {"last name without a comment drops the line", "10.1.1.1\tVPN.Corp.Test\n", ""},
      {"other names stay, joined by blanks", "10.1.1.1  a.test   b.test c.test\n", "10.1.1.1\tb.test c.test\n"},
      {"kept names keep the comment", "10.1.1.1 a.test b.test #x y\n", "10.1.1.1\tb.test #x y\n"},
      {"IPv6 lines are address lines", "fe80::1%lo0 a.test\n::1 a.test b.test\n",
       "fe80::1%lo0 a.test\n::1\tb.test\n"},
      {"unmanaged lines stay byte for byte", "::1 localhost\n127.0.0.1   localhost  \n",
       "::1 localhost\n127.0.0.1   localhost  \n"},
      {"a first word that is no address keeps the line", "vpn.corp.test 10.1.1.1\n", "vpn.corp.test 10.1.1.1\n"},
      {"a commented-out mapping is not a mapping", "#10.1.1.1 a.test\n", "#10.1.1.1 a.test\n"},
      {"a name inside the comment only", "10.1.1.1 b.test # a.test\n", "10.1.1.1 b.test # a.test\n"},
      {"CRLF lines keep the CR; a last line gains a line feed", "1.1.1.1 b.test\r\n2.2.2.2 a.test\r\nx",
       "1.1.1.1 b.test\r\nx\n"},
      {"a rewritten CRLF line keeps its ending", "10.1.1.1 a.test b.test\r\n# a.test\r\n10.1.1.2 a.test #c\r\n",
       "10.1.1.1\tb.test\r\n# a.test\r\n#c\r\n"},
      {"a leading-zero address is no address", "010.1.1.1 a.test\n", "010.1.1.1 a.test\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_managed_names(c.in, managed), c.out) << c.name;
}

TEST(ManagedHostLines, NamesInByteOrderAddressesInStoredOrder) {
  // Upper case sorts before lower case in byte order, so `VPN.test` comes first, and `a.test`,
  // having no address, yields no line.
  const PinnedHosts pinned{{"b.test", {"10.0.0.2", "10.0.0.1"}}, {"VPN.test", {"10.0.0.3"}}, {"a.test", {}}};
  EXPECT_EQ(managed_host_lines(pinned), "10.0.0.3\tVPN.test\n10.0.0.2\tb.test\n10.0.0.1\tb.test\n");
}

TEST(RemoveAppendedChange, TakesOutOnlyOurAppendedLines) {
  const std::string original = "127.0.0.1 localhost\n";
  // Two addresses for one name, so that a case can lose or double one line while the other stays
  // in place.
  const std::string applied = original + "10.2.2.2\tvpn.corp.test\n10.2.2.3\tvpn.corp.test\n";
  const struct {
    const char* name;
    std::string current;
    std::optional<std::string> restored;
  } cases[] = {
      {"user appended a line", applied + "10.9.9.9 mine.test\n", original + "10.9.9.9 mine.test\n"},
      {"user edited above ours", "# note\n" + applied, "# note\n" + original},
      {"one of ours is gone", original + "10.2.2.2\tvpn.corp.test\n", std::nullopt},
      {"one of ours twice", applied + "10.2.2.3\tvpn.corp.test\n", std::nullopt},
      {"user maps our name too", applied + "10.7.7.7 VPN.corp.test # mine\n", std::nullopt},
      {"our name only in a comment", applied + "# vpn.corp.test was here\n", original + "# vpn.corp.test was here\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(remove_appended_change(c.current, applied, original), c.restored) << c.name;
}

TEST(RemoveAppendedChange, AppliesOnlyToAppendedAddressNameLines) {
  const std::string original = "127.0.0.1 localhost\n";
  // Not a pure append, a three-word line, a name that is no DNS name, an address in another form.
  for (const std::string& applied : {std::string("10.2.2.2 vpn.test\n"), original + "10.2.2.2 vpn.test extra\n",
                                    original + "10.2.2.2 vpn_test\n", original + "10.2.2.02 vpn.test\n"}) {
    // The extra user line makes `current` differ from `applied`, so the refusal has to come from
    // the form of the change itself.
    EXPECT_EQ(remove_appended_change(applied + "# user\n", applied, original), std::nullopt) << applied;
  }
}

TEST(IsIpAddress, AcceptsCompleteAddressesOnly) {
  const struct {
    std::string_view word;
    bool ok;
  } cases[] = {{"10.0.0.1", true}, {"::1", true},        {"fe80::1", true},     {"::ffff:1.2.3.4", true},
               {"10.0.0", false},  {"10.0.0.01", false}, {"fe80::1%lo0", false}, {"localhost", false},
               {"", false}};
  for (const auto& c : cases) EXPECT_EQ(is_ip_address(c.word), c.ok) << c.word;
}

}  // namespace
}  // namespace brivel::transaction
