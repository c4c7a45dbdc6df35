/*
 * Checks the rule matching and the building of rule sets on values made in memory, with no files
 * or network. Tables of names cover the borders between direct, corporate and unmatched; the
 * remaining tests compare whole sets, so an extra name fails them just as a missing one does. The
 * last test ties the health probe name to the built-in public zones.
 */
#include "domain_routing/routing_rules.h"

#include <gtest/gtest.h>

#include "core/dns_name.h"
#include "domain_routing/routing_settings.h"

namespace brivel::domain_routing {
namespace {

using settings::DirectRules;
using settings::Ipv4Address;

// Dereferences the parse result unchecked, so it is for literals known to be valid addresses.
Ipv4Address ip(std::string_view text) { return *Ipv4Address::parse(text); }

TEST(MatchDirectRule, DeeperZoneWinsAndDirectWinsAtSameDepth) {
  DirectRules direct;
  direct.zones = {"group.example"};
  direct.sites = {"exact.other.example"};
  const std::set<std::string> corporate = {"in.group.example", "other.example"};
  // "sub.exact.other.example" is corporate because a site does not cover names below it, and
  // "xgroup.example" matches nothing because a zone has to begin at a dot.
  const struct {
    std::string_view name;
    RouteTarget target;
  } cases[] = {
      {"a.in.group.example", RouteTarget::Corporate},
      {"in.group.example", RouteTarget::Corporate},
      {"b.group.example", RouteTarget::Direct},
      {"group.example", RouteTarget::Direct},
      {"exact.other.example", RouteTarget::Direct},
      {"sub.exact.other.example", RouteTarget::Corporate},
      {"example", RouteTarget::Unmatched},
      {"xgroup.example", RouteTarget::Unmatched},
  };
  for (const auto& c : cases) EXPECT_EQ(match_direct_rule(direct, c.name, corporate), c.target) << c.name;

  // The same zone stands on both sides here; the direct one must win.
  EXPECT_EQ(match_direct_rule(direct, "a.group.example", {"group.example"}), RouteTarget::Direct);
}

TEST(ClassifyRouteTarget, PublicZonesHostsAndAddresses) {
  RoutingRules rules;
  rules.vpn_hosts = {"vpn.corp.example"};
  rules.corporate_zones = {"corp.example"};
  rules.direct.ips = {ip("10.1.2.3")};
  rules.direct.zones = {"xn--e1afmkfd.xn--p1ai"};
  // Upper case, a final dot and Unicode must reach the same rule as the plain ASCII name.
  // "vpn.corp.example" also lies under the corporate zone, so it shows that gateways are looked up
  // first. "notru" ends in a public zone's letters without the dot, and the URL is refused as a
  // name.
  const struct {
    std::string_view target;
    RouteTarget expected;
  } cases[] = {
      {"shop.ru", RouteTarget::Direct},
      {"ru", RouteTarget::Direct},
      {"SHOP.RU.", RouteTarget::Direct},
      {"пример.рф", RouteTarget::Direct},
      {"москва", RouteTarget::Direct},
      {"vpn.corp.example", RouteTarget::Direct},
      {"VPN.corp.example.", RouteTarget::Direct},
      {"git.corp.example", RouteTarget::Corporate},
      {"10.1.2.3", RouteTarget::Direct},
      {"10.1.2.4", RouteTarget::Unmatched},
      {"example.com", RouteTarget::Unmatched},
      {"notru", RouteTarget::Unmatched},
      {"", RouteTarget::Unmatched},
      {"http://shop.ru", RouteTarget::Unmatched},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_route_target(rules, c.target), c.expected) << c.target;
}

TEST(FindDirectConflicts, CorporateZonesStrictlyUnderADirectZone) {
  RoutingRules rules;
  rules.direct.zones = {"corp.example"};
  // "corp.example" equals the direct zone and so is not under it; "xcorp.example" shares the
  // ending but has no dot before it.
  rules.corporate_zones = {"vpn.corp.example", "corp.example", "other.example", "xcorp.example"};
  EXPECT_EQ(find_direct_conflicts(rules), (std::set<std::string>{"vpn.corp.example"}));
}

TEST(NormalizeDomains, KeepsValidAsciiFormsOnly) {
  config::Config config = config::default_config();
  // The dot-less "intranet" is a valid zone. The names with a space, an empty label or no text are
  // dropped without failing the call.
  config.corporate_resources = {"Git.Corp.Example.", "пример.испытание", "bad name", "intranet", "a..b", ""};
  config.vpn_hosts = {"VPN.corp.example", "", "x_y.example"};
  RoutingRules rules = normalize_domains(config, {"learned.example", "in valid"});
  EXPECT_EQ(rules.corporate_zones,
            (std::set<std::string>{"git.corp.example", "intranet", "learned.example", "xn--e1afmkfd.xn--80akhbyknj4f"}));
  EXPECT_EQ(rules.vpn_hosts, (std::set<std::string>{"vpn.corp.example"}));
  EXPECT_EQ(rules.direct, DirectRules{});
}

TEST(NormalizeDomains, LeavesOutNamesTooLongForAResolverFile) {
  // 4 labels of 61 letters and "test": 248 bytes fit "brivel-<zone>" in 255, 249 do not.
  std::string fits;
  for (int i = 0; i < 4; ++i) fits += std::string(61, 'a' + i) + ".";
  fits += "test";
  // Four times 61 letters and a dot is 248, plus "test" is 252; cutting 4 leaves 248 and a first
  // label of 57 letters.
  fits.erase(0, 4);
  // The first label grows to 58, still under the DNS limit of 63, so the total of 249 is the one
  // reason to refuse it.
  std::string longer = "x" + fits;
  ASSERT_EQ(fits.size(), 248u);
  config::Config config = config::default_config();
  config.corporate_resources = {fits, longer, "corp.example"};
  config.vpn_hosts = {longer, "vpn.corp.example"};
  RoutingRules rules = normalize_domains(config, {"y" + fits});
  EXPECT_EQ(rules.corporate_zones, (std::set<std::string>{fits, "corp.example"}));
  EXPECT_EQ(rules.vpn_hosts, (std::set<std::string>{"vpn.corp.example"}));
}

TEST(CollectRoutedZones, JoinsEverySourceWithThePublicZones) {
  RoutingRules rules;
  rules.corporate_zones = {"corp.example"};
  rules.vpn_hosts = {"vpn.corp.example"};
  rules.direct.zones = {"zone.example"};
  // "ru" is a public zone too and must appear once in the result; the address below is not a name
  // and must not appear.
  rules.direct.sites = {"site.example", "ru"};
  rules.direct.ips = {ip("9.9.9.9")};
  EXPECT_EQ(collect_routed_zones(rules),
            (std::set<std::string>{"corp.example", "moscow", "ru", "site.example", "su", "tatar",
                                   "vpn.corp.example", "xn--80adxhks", "xn--d1acj3b", "xn--p1acf", "xn--p1ai",
                                   "zone.example"}));
}

TEST(RoutingSettings, HealthProbeNameGetsAFakeAnswerInEveryConfiguration) {
  EXPECT_TRUE(is_dns_name(kHealthProbeName));
  // Empty rules leave the built-in public zones as the sole source of a direct answer.
  EXPECT_EQ(classify_route_target(RoutingRules{}, kHealthProbeName), RouteTarget::Direct);
}

}  // namespace
}  // namespace brivel::domain_routing
