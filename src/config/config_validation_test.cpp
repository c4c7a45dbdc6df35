/*
 * Holds each limit of validate_config at its edges, and the order in which the checks run. Most
 * tests start from a profile that passes and change one field, so a failure can only come from
 * that field. The check helper reduces the outcome to a string, empty for valid, which lets tables
 * of cases compare against the expected message directly.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.h"

namespace brivel::config {
namespace {

// The messages are written out again here, so a change of wording in the validation has to be made
// in this list too.
constexpr std::string_view kCountMessage = "В профиле должно быть не более 32 имён VPN-серверов и рабочих ресурсов";
constexpr std::string_view kNameMessage = "Имена серверов должны быть DNS-именами без URL и пробелов";
constexpr std::string_view kResolverMessage = "dns_resolver должен быть IPv4-адресом";
constexpr std::string_view kTimeoutMessage = "Таймаут подключения должен быть от 30 до 300 секунд";
constexpr std::string_view kServiceMessage = "Некорректное имя подключения";
constexpr std::string_view kSwitchMessage = "Настройте профиль: добавьте VPN-сервер подключения Cisco";

// Passes both validations: it has the VPN server that default_config lacks, and a service name and
// a resource for the tests to replace.
Config good_config() {
  Config config = default_config();
  config.vpn_service = "Corp VPN";
  config.vpn_hosts = {"vpn.corp.lan"};
  config.corporate_resources = {"wiki.corp.lan"};
  return config;
}

// "" when valid, else the one message.
std::string check(const Config& config) {
  Result<void> valid = validate_config(config);
  if (valid) return "";
  // One sentence exactly: the validation stops at its first failure and does not collect the
  // others.
  EXPECT_EQ(valid.error().sentences().size(), 1u);
  return valid.error().chain();
}

// Repeats a whole piece, where std::string's own fill takes a single byte; the Cyrillic letter
// used below has two.
std::string repeat(std::string_view piece, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += piece;
  return text;
}

// Gives distinct valid names: names(2) is host0.corp.lan and host1.corp.lan.
std::vector<std::string> names(std::size_t count) {
  std::vector<std::string> hosts;
  for (std::size_t i = 0; i < count; ++i) hosts.push_back("host" + std::to_string(i) + ".corp.lan");
  return hosts;
}

// The default has no VPN server. That is allowed in a saved profile but not for switching on, so
// the two validations must disagree here.
TEST(ValidateConfig, DefaultPassesButCannotBeSwitchedOn) {
  EXPECT_EQ(check(default_config()), "");
  EXPECT_EQ(default_config().connection_timeout_seconds, 180u);
  EXPECT_FALSE(default_config().vpn_service.has_value());
  Result<void> for_switch = validate_config_for_switch(default_config());
  ASSERT_FALSE(for_switch);
  EXPECT_EQ(for_switch.error().chain(), kSwitchMessage);
  EXPECT_TRUE(validate_config_for_switch(good_config()));
}

// This profile has two problems, the time-out of 29 and the missing server. The general validation
// runs first, so its message wins.
TEST(ValidateConfig, SwitchCheckReportsTheProfileProblemFirst) {
  Config config = default_config();
  config.connection_timeout_seconds = 29;
  Result<void> for_switch = validate_config_for_switch(config);
  ASSERT_FALSE(for_switch);
  EXPECT_EQ(for_switch.error().chain(), kTimeoutMessage);
}

// 32 names in each list pass, which shows that the limit is not shared between them.
TEST(ValidateConfig, HostCountsAreCheckedBeforeNames) {
  Config config = good_config();
  config.vpn_hosts = names(32);
  config.corporate_resources = names(32);
  EXPECT_EQ(check(config), "");
  config.vpn_hosts = names(33);
  // Both too many and wrongly named: the count message proves that names are looked at later.
  config.vpn_hosts[5] = "https://bad";
  EXPECT_EQ(check(config), kCountMessage);
  config.vpn_hosts = names(1);
  // The resources are counted too, even when the server list is short.
  config.corporate_resources = names(33);
  EXPECT_EQ(check(config), kCountMessage);
}

// A name needs more than one label, so "localhost" fails, as does a name with a final dot. A
// dotted quad passes as a name, and capitals are accepted.
TEST(ValidateConfig, EveryHostMustBeADnsName) {
  const struct {
    std::vector<std::string> vpn_hosts, resources;
    bool ok;
  } cases[] = {
      {{}, {}, true},
      {{"vpn.corp.lan", "vpn.corp.lan"}, {}, true},  // repeats are no error here
      {{"VPN.Corp.Lan"}, {"10.1.2.3"}, true},
      {{"localhost"}, {}, false},
      {{"vpn.corp.lan"}, {"https://wiki.corp.lan"}, false},
      {{"vpn.corp.lan."}, {}, false},
      {{}, {"wiki corp.lan"}, false},
      {{}, {""}, false},
  };
  for (const auto& c : cases) {
    Config config = good_config();
    config.vpn_hosts = c.vpn_hosts;
    config.corporate_resources = c.resources;
    EXPECT_EQ(check(config), c.ok ? "" : kNameMessage) << testing::PrintToString(c.vpn_hosts)
                                                        << testing::PrintToString(c.resources);
  }
}

TEST(ValidateConfig, ResolverMustBeAStrictDottedQuad) {
  const struct {
    std::string_view resolver;
    bool ok;
  } cases[] = {
      {"10.0.0.1", true},      {"255.255.255.255", true}, {"0.0.0.0", true},   {"10.0.0.01", false},
      {"10.0.0", false},       {"10.0.0.1 ", false},      {" 10.0.0.1", false}, {"256.1.1.1", false},
      {"1.2.3.4.5", false},    {"", false},               {"a.b.c.d", false},   {"+1.2.3.4", false},
      {"010.000.000.001", false},
  };
  for (const auto& c : cases) {
    Config config = good_config();
    config.dns_resolver = c.resolver;
    EXPECT_EQ(check(config), c.ok ? "" : kResolverMessage) << '"' << c.resolver << '"';
  }
}

// Both ends belong to the range. The largest 64-bit value must be refused as too long rather than
// wrap round.
TEST(ValidateConfig, TimeoutFrom30To300) {
  const struct {
    std::uint64_t seconds;
    bool ok;
  } cases[] = {{0, false}, {29, false}, {30, true}, {180, true}, {300, true}, {301, false},
               {UINT64_MAX, false}};
  for (const auto& c : cases) {
    Config config = good_config();
    config.connection_timeout_seconds = c.seconds;
    EXPECT_EQ(check(config), c.ok ? "" : kTimeoutMessage) << c.seconds;
  }
}

// The limit is in bytes: 100 two-byte letters make 200 and pass, one more "a" makes 201 and fails.
// U+0085 is a control character (C2 85), while U+00A0, the no-break space (C2 A0), lies just past
// that range and is allowed.
TEST(ValidateConfig, ServiceNameLimits) {
  const struct {
    std::optional<std::string> service;
    bool ok;
  } cases[] = {
      {std::nullopt, true},
      {std::string(200, 'a'), true},
      {std::string(201, 'a'), false},
      {repeat("ж", 100), true},  // 200 bytes
      {repeat("ж", 100) + "a", false},
      {"", false},
      {"Corp\tVPN", false},
      {"Corp\x7fVPN", false},
      {"Corp\u0085VPN", false},
      {"Corp\u00a0VPN", true},
  };
  for (const auto& c : cases) {
    Config config = good_config();
    config.vpn_service = c.service;
    EXPECT_EQ(check(config), c.ok ? "" : kServiceMessage) << testing::PrintToString(c.service);
  }
}

// Faults are added from the last check to the first and none is repaired. Each new message
// therefore shows that its check runs before those of the faults already there: names, then
// resolver, then time-out, then service.
TEST(ValidateConfig, ChecksRunInTheirOrder) {
  Config config = good_config();
  config.vpn_service = "";
  config.connection_timeout_seconds = 5;
  EXPECT_EQ(check(config), kTimeoutMessage);
  config.dns_resolver = "x";
  EXPECT_EQ(check(config), kResolverMessage);
  config.corporate_resources = {"bad"};
  EXPECT_EQ(check(config), kNameMessage);
}

}  // namespace
}  // namespace brivel::config
