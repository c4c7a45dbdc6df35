/*
 * Exercises the rules that parsing leaves open: list size, active index, names, and each profile's
 * contents. Lists are built in memory from profiles that are valid as they stand, and a test then
 * breaks one or two things and compares the exact message. The order of the checks is part of what
 * is tested, because it decides which of several faults the user is told about.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "profiles/profiles.h"

namespace brivel::profiles {
namespace {

constexpr std::string_view kListMessage =
    "Некорректный список профилей: требуется от 1 до 32 профилей и выбранный активный профиль";
constexpr std::string_view kNamesMessage = "Имена профилей должны быть уникальными, от 1 до 80 символов";

// Counts pieces, not bytes: 80 times "ж" gives 80 characters in 160 bytes.
std::string repeat(std::string_view piece, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += piece;
  return text;
}

NamedProfile profile(std::string name) {
  NamedProfile item{std::move(name), config::default_config(), {}};
  item.config.vpn_hosts = {"vpn.corp.lan"};
  return item;
}

// Takes the names by value so that they can be moved into the profiles. version and active keep
// their defaults, so an empty argument gives a list whose active index has no item.
Profiles list_of(std::vector<std::string> names) {
  Profiles profiles;
  for (std::string& name : names) profiles.items.push_back(profile(std::move(name)));
  return profiles;
}

// Success becomes an empty string, so one string comparison covers both outcomes.
std::string list_check(const Profiles& profiles) {
  Result<void> valid = validate_profile_list(profiles);
  return valid ? "" : valid.error().chain();
}

TEST(ValidateProfileList, ShapeOfTheList) {
  Profiles profiles = list_of({"A"});
  EXPECT_EQ(list_check(profiles), "");
  EXPECT_EQ(list_check(list_of({})), kListMessage);

  std::vector<std::string> names;
  // Makes p0 to p32, one name too many; pop_back then leaves exactly the allowed 32.
  for (int i = 0; i < 33; ++i) names.push_back("p" + std::to_string(i));
  EXPECT_EQ(list_check(list_of(names)), kListMessage);
  names.pop_back();
  Profiles full = list_of(names);
  // 31 is the last index of 32 items, and 32 is the first one outside.
  full.active = 31;
  EXPECT_EQ(list_check(full), "");
  full.active = 32;
  EXPECT_EQ(list_check(full), kListMessage);

  profiles.version = 2;
  EXPECT_EQ(list_check(profiles), kListMessage);
}

// The order of trimming matters: two spaces on each side of 80 letters make 84 characters, and the
// name is still accepted because the length is taken after trimming. The control characters sit
// inside the names, where trimming cannot remove them.
TEST(ValidateProfileList, NamesAreTrimmedBoundedAndUniqueIgnoringCase) {
  const struct {
    std::vector<std::string> names;
    bool ok;
  } cases[] = {
      {{"Основной", " основной "}, false},
      {{"Основной", "Запасной"}, true},
      {{"Work", "WORK"}, false},
      {{"Straße", "STRASSE"}, true},  // simple lower-casing: "straße" and "strasse" differ
      {{"   "}, false},
      {{"\u00a0\u3000"}, false},  // Unicode white space only
      {{repeat("ж", 80)}, true},  // 80 characters, 160 bytes
      {{repeat("ж", 81)}, false},
      {{"  " + repeat("ж", 80) + "  "}, true},
      {{repeat("a", 80)}, true},
      {{repeat("a", 81)}, false},
      {{"Tab\tname"}, false},
      {{"Ctl\u0090"}, false},
      {{"Ok"}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(list_check(list_of(c.names)), c.ok ? "" : kNamesMessage) << testing::PrintToString(c.names);
  }
}

// The name is accepted because of its trimmed form, but the caller's data must keep the spaces the
// user typed.
TEST(ValidateProfileList, StoredNamesAreNotChanged) {
  Profiles profiles = list_of({"  Основной  "});
  ASSERT_TRUE(validate_profile_list(profiles));
  EXPECT_EQ(profiles.items[0].name, "  Основной  ");
}

TEST(ValidateProfiles, NamesTheFirstBadProfileOverItsReason) {
  Profiles profiles = list_of({"Основной", "Второй", "Третий"});
  // Nine equal addresses break two rules, too many and repeated. The expected message is the one
  // about the count, which is checked before any address is parsed.
  profiles.items[1].resource_checks.assign(9, "portal.corp.example");
  profiles.items[2].config.connection_timeout_seconds = 1;
  Result<void> valid = validate_profiles(profiles);
  ASSERT_FALSE(valid);
  EXPECT_EQ(valid.error().display(), "Профиль «Второй»");
  EXPECT_EQ(valid.error().chain(), "Профиль «Второй»: Для проверки доступности можно указать до 8 адресов");

  // With the second profile repaired, the timeout of the third comes to light; it was wrong from
  // the start but hidden by the earlier failure.
  profiles.items[1].resource_checks = {"portal.corp.example"};
  valid = validate_profiles(profiles);
  ASSERT_FALSE(valid);
  EXPECT_EQ(valid.error().chain(), "Профиль «Третий»: Таймаут подключения должен быть от 30 до 300 секунд");

  profiles.items[2].config.connection_timeout_seconds = 30;
  EXPECT_TRUE(validate_profiles(profiles));

  // "третий" now equals "Третий" when case is ignored. The message carries no profile name, since
  // the list check runs before the profiles are visited one by one.
  profiles.items[0].name = "третий";
  valid = validate_profiles(profiles);
  ASSERT_FALSE(valid);
  EXPECT_EQ(valid.error().chain(), kNamesMessage);
}

TEST(ActiveConfig, IgnoresOtherProfilesButChecksTheActiveOne) {
  Profiles profiles = list_of({"A", "B"});
  // This value fails only when profile 0 is active: the same list succeeds with active 1 and fails
  // below with active 0.
  profiles.items[0].config.dns_resolver = "bad";
  profiles.items[1].config.vpn_hosts = {"vpn2.corp.lan"};
  profiles.active = 1;
  Result<config::Config> config = active_config(profiles);
  ASSERT_TRUE(config) << config.error().chain();
  EXPECT_EQ(config->vpn_hosts, std::vector<std::string>{"vpn2.corp.lan"});

  profiles.active = 0;
  config = active_config(profiles);
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().chain(), "dns_resolver должен быть IPv4-адресом");

  // Two items allow the indexes 0 and 1, so 2 must be refused by the list check before any item is
  // read.
  profiles.active = 2;
  config = active_config(profiles);
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().chain(), kListMessage);
}

TEST(DefaultProfiles, OneActiveProfileNamedOsnovnoy) {
  Profiles profiles = default_profiles(config::default_config());
  EXPECT_EQ(profiles.version, 1u);
  EXPECT_EQ(profiles.active, 0u);
  ASSERT_EQ(profiles.items.size(), 1u);
  EXPECT_EQ(profiles.items[0].name, "Основной");
  EXPECT_EQ(profiles.items[0].config, config::default_config());
  EXPECT_TRUE(profiles.items[0].resource_checks.empty());
}

}  // namespace
}  // namespace brivel::profiles
