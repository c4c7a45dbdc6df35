/*
 * Tests the normalisation of a profile form and of its host lists. form() supplies a valid
 * profile, a test changes what it needs, and failure() returns the error that
 * normalize_profile_form gives for it. The failure table compares message and field together, then
 * checks that a refused profile keeps its config and loses only the spaces around its name.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "profiles/profile_form.h"

namespace brivel::profiles {
namespace {

using settings::CommandError;

// The baseline must pass as it is; otherwise a table case could fail because of the baseline and
// not because of its own change.
NamedProfile form() {
  NamedProfile profile{"Работа", config::default_config(), {"portal.corp.example"}};
  profile.config.vpn_hosts = {"vpn.corp.lan"};
  return profile;
}

// Takes the profile by value, so the caller's copy is not trimmed. On an unexpected success it
// returns an empty CommandError, because error() may not be called on a result that holds a value.
CommandError failure(NamedProfile profile) {
  auto result = normalize_profile_form(profile);
  EXPECT_FALSE(result);
  return result ? CommandError{} : result.error();
}

TEST(NormalizeProfileForm, TrimsLowerCasesAndDropsRepeats) {
  NamedProfile profile = form();
  // The name ends in a space and U+00A0, so trimming has to cover the no-break space as well as
  // ASCII blanks.
  profile.name = "  Работа \u00a0";
  profile.config.vpn_service = "  Corp VPN\t";
  // The first two rows become the same name after trimming and lower-casing; the third shows that
  // the order survives the removal.
  profile.config.vpn_hosts = {"  VPN.Corp.LAN  ", "vpn.corp.lan", "b.corp.lan"};
  profile.config.corporate_resources = {"Wiki.Corp.Lan", "git.corp.lan", "WIKI.corp.lan"};
  profile.config.dns_resolver = " 10.0.0.1 ";
  ASSERT_TRUE(normalize_profile_form(profile));
  EXPECT_EQ(profile.name, "Работа");
  // Only the ends are trimmed: the inner space and the capitals of a service name stay.
  EXPECT_EQ(profile.config.vpn_service, "Corp VPN");
  EXPECT_EQ(profile.config.vpn_hosts, (std::vector<std::string>{"vpn.corp.lan", "b.corp.lan"}));
  EXPECT_EQ(profile.config.corporate_resources, (std::vector<std::string>{"wiki.corp.lan", "git.corp.lan"}));
  EXPECT_EQ(profile.config.dns_resolver, "10.0.0.1");
  // The checks are validated but not rewritten.
  EXPECT_EQ(profile.resource_checks, std::vector<std::string>{"portal.corp.example"});
}

TEST(NormalizeProfileForm, AbsentServiceStaysAbsent) {
  NamedProfile profile = form();
  // An empty optional skips the service check, whereas an empty string in it would be refused.
  profile.config.vpn_service.reset();
  ASSERT_TRUE(normalize_profile_form(profile));
  EXPECT_FALSE(profile.config.vpn_service);
}

TEST(NormalizeProfileForm, PointsAtTheWrongInput) {
  const std::string kServiceMessage =
      "Профиль «Работа»: Введите имя или UUID подключения Cisco либо выберите автоматический выбор.";
  // The lambdas capture nothing and so convert to plain function pointers. Limits are tried one
  // step outside: 201 bytes against 200, 33 rows against 32, 29 and 301 seconds against 30 to 300.
  // The 33 empty resource rows also show that the count is checked before any row, since the
  // expected text is the one about the limit.
  const struct {
    std::string name;
    void (*change)(config::Config&);
    CommandError expected;
  } cases[] = {
      {"service of spaces", [](config::Config& c) { c.vpn_service = "   "; }, {kServiceMessage, "service"}},
      {"service of 201 bytes", [](config::Config& c) { c.vpn_service = std::string(201, 'x'); },
       {kServiceMessage, "service"}},
      {"service with a control character", [](config::Config& c) { c.vpn_service = "a\u0085b"; },
       {kServiceMessage, "service"}},
      {"empty third server row",
       [](config::Config& c) { c.vpn_hosts = {"a.corp.lan", "b.corp.lan", "", "c.corp.lan"}; },
       {"Профиль «Работа»: Сервер 3: введите доменное имя без https://, пути и пробелов.", "hosts.2"}},
      {"33 server rows", [](config::Config& c) { c.vpn_hosts.assign(33, "vpn.corp.lan"); },
       {"Профиль «Работа»: Можно добавить не более 32 VPN-серверов.", "hosts.0"}},
      {"resource with a scheme",
       [](config::Config& c) { c.corporate_resources = {"wiki.corp.lan", "https://git.corp.lan"}; },
       {"Профиль «Работа»: Ресурс 2: введите доменное имя без https://, пути и пробелов или удалите пустую "
        "строку.",
        "resources.1"}},
      {"33 resource rows", [](config::Config& c) { c.corporate_resources.assign(33, ""); },
       {"Профиль «Работа»: Можно добавить не более 32 рабочих ресурсов.", "resources.0"}},
      {"non-ASCII capitals are not lower-cased", [](config::Config& c) { c.vpn_hosts = {"VPN.КОРП.lan"}; },
       {"Профиль «Работа»: Сервер 1: введите доменное имя без https://, пути и пробелов.", "hosts.0"}},
      {"resolver with a leading zero", [](config::Config& c) { c.dns_resolver = "10.0.0.01"; },
       {"Профиль «Работа»: DNS для поиска VPN-серверов: введите IPv4-адрес, например 1.1.1.1.", "dns"}},
      {"timeout 29", [](config::Config& c) { c.connection_timeout_seconds = 29; },
       {"Профиль «Работа»: Время ожидания подключения: введите целое число от 30 до 300 секунд.", "timeout"}},
      {"timeout 301", [](config::Config& c) { c.connection_timeout_seconds = 301; },
       {"Профиль «Работа»: Время ожидания подключения: введите целое число от 30 до 300 секунд.", "timeout"}},
      {"service checked before hosts",
       [](config::Config& c) {
         // The expected error names the service, so this check has to come before the one on the
         // host list.
         c.vpn_service = "";
         c.vpn_hosts = {"bad"};
       },
       {kServiceMessage, "service"}},
  };
  for (const auto& c : cases) {
    NamedProfile profile = form();
    // The outer spaces make the trimming visible: the messages must quote the name without them,
    // even though normalisation fails.
    profile.name = " Работа ";
    c.change(profile.config);
    // Taken after the case's change, so it holds the faulty config that must survive the call.
    NamedProfile before = profile;
    EXPECT_EQ(failure(profile), c.expected) << c.name;
    // failure() worked on a copy; this second call runs on the profile itself, so that its state
    // after the refusal can be examined.
    auto result = normalize_profile_form(profile);
    EXPECT_EQ(profile.name, "Работа") << c.name;
    EXPECT_EQ(profile.config, before.config) << c.name << ": left unchanged apart from the name";
  }
}

TEST(NormalizeHostList, KeepsTheFirstOfRepeatsInPlace) {
  // Rows 0 and 2 are both "b.example.com" once cleaned. The result keeps row 0's place, ahead of
  // "a.example.com".
  auto hosts = normalize_host_list({"B.example.com", "a.example.com", " b.EXAMPLE.com "}, HostList::VpnServers);
  ASSERT_TRUE(hosts);
  EXPECT_EQ(*hosts, (std::vector<std::string>{"b.example.com", "a.example.com"}));
  // No rows at all is a valid list and gives an empty one.
  hosts = normalize_host_list({}, HostList::CorporateResources);
  ASSERT_TRUE(hosts);
  EXPECT_TRUE(hosts->empty());
}

}  // namespace
}  // namespace brivel::profiles
