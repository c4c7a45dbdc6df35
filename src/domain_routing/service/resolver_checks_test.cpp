/*
 * Feeds hand-built resolver lists to the checks and compares their verdicts. Most cases start from
 * a list that passes and change one thing, such as a port, an extra nameserver or a more specific
 * domain, so a failure points at one rule. The probe site check gets its list through a fake tool
 * runner in place of scutil; the other checks take the text directly.
 */
#include "domain_routing/service/resolver_checks.h"

#include <gtest/gtest.h>

#include "control/fake_tool_runner.h"
#include "domain_routing/service/resolver_list_fixture.h"
#include "platform/tools.h"

namespace brivel::domain_routing::service {
namespace {

using Zones = std::set<std::string>;
using Texts = std::vector<std::string>;

// The block macOS lists for one of our resolver files.
ResolverBlock guard_block(const std::string& domain, std::vector<std::string> extra = {}) {
  // The extra lines go in right after the port, inside the same block, so a test can add a second
  // nameserver to an otherwise correct block.
  ResolverBlock block{"domain   : " + domain, "nameserver[0] : 127.0.0.1", "port     : 15453"};
  block.insert(block.end(), extra.begin(), extra.end());
  block.push_back("flags    : Request A records");
  block.push_back("reach    : 0x00030002 (Reachable,Local Address,Directly Reachable Address)");
  block.push_back("order    : 1");
  return block;
}

TEST(ResolverFilesActive, AllZonesOnTheGuardAndNoOtherResolverBelowThem) {
  // Both zones, "corp.test" and "ru", are required in each call; only the blocks and the tolerated
  // names vary.
  const auto active = [](std::vector<ResolverBlock> blocks, const Zones& tolerated = {}) {
    return resolver_files_active(resolver_list(with_mdns(std::move(blocks))), {"corp.test", "ru"}, tolerated);
  };
  // "RU." counts as "ru": case and the trailing dot are normalised away. The Wi-Fi resolver lies
  // outside both zones and does not matter.
  EXPECT_TRUE(active({guard_block("corp.test"), guard_block("RU."), kWifiResolver}));
  EXPECT_FALSE(active({guard_block("corp.test"), kWifiResolver}));  // one zone missing
  EXPECT_FALSE(active({guard_block("corp.test", {"nameserver[1] : 10.0.0.1"}), guard_block("ru")}));
  // The address is right but the port is not the guard's, so "ru" is a conflict and not in force.
  EXPECT_FALSE(active({guard_block("corp.test"),
                       {"domain   : ru", "nameserver[0] : 127.0.0.1", "port     : 5353"}}));
  // The port is compared as a number, not as text, so "+15453" is accepted.
  EXPECT_TRUE(active({guard_block("corp.test"), {"domain : ru", "nameserver[0] : 127.0.0.1", "port : +15453"}}));
  // "mail.corp.test" would take its names away from the guard although its parent zone points
  // there. Only naming it as tolerated changes the verdict.
  const ResolverBlock below = domain_resolver("mail.corp.test", {"10.20.0.53"});
  EXPECT_FALSE(active({guard_block("corp.test"), guard_block("ru"), below}));
  EXPECT_TRUE(active({guard_block("corp.test"), guard_block("ru"), below}, {"mail.corp.test"}));
  // Blocks after the scoped heading are not the main list.
  EXPECT_FALSE(resolver_files_active(resolver_list({guard_block("ru")}, {guard_block("corp.test")}),
                                     {"corp.test", "ru"}, {}));
  // With no zones nothing is required and nothing can conflict.
  EXPECT_TRUE(resolver_files_active(resolver_list({kWifiResolver}), {}, {}));
}

TEST(ZonesResolveViaServers, TheMostSpecificResolverDecides) {
  const Texts corporate{"10.20.0.53", "10.20.0.54"};
  const auto via = [&](std::vector<ResolverBlock> blocks, const Zones& zones = {"corp.test"}) {
    return zones_resolve_via_servers(resolver_list(with_mdns(std::move(blocks))), zones, corporate);
  };
  EXPECT_TRUE(via({kCorporateDefault}));  // a default resolver on the corporate servers covers every zone
  // No zones at all still needs a default resolver on the corporate servers.
  EXPECT_TRUE(via({kCorporateDefault}, {}));
  EXPECT_FALSE(via({kWifiResolver}));
  EXPECT_FALSE(via({kCorporateDefault, domain_resolver("corp.test", {"10.99.0.1"})}));
  // The 9-byte "corp.test" beats the default resolver, and the order of the servers in the block
  // plays no part.
  EXPECT_TRUE(via({kWifiResolver, domain_resolver("corp.test", {"10.20.0.54", "10.20.0.53"})}));
  // A resolver for a name below the zone must use the servers too.
  EXPECT_FALSE(via({domain_resolver("corp.test", {"10.20.0.53"}), domain_resolver("lab.corp.test", {"10.99.0.1"})}));
  // Two blocks for the same domain: both must be corporate.
  EXPECT_FALSE(via({domain_resolver("corp.test", {"10.20.0.53"}), domain_resolver("CORP.test.", {"10.99.0.1"})}));
  // The server is corporate, but a port other than 53 disqualifies the block.
  EXPECT_FALSE(via({{"domain : corp.test", "nameserver[0] : 10.20.0.53", "port : 5353"}}));
  // An empty server list fails at once, and so does a list without resolver blocks.
  EXPECT_FALSE(zones_resolve_via_servers(resolver_list({kCorporateDefault}), {"corp.test"}, {}));
  EXPECT_FALSE(zones_resolve_via_servers(resolver_list({}), {"corp.test"}, corporate));
}

TEST(ProbeSiteUsesLocalDns, TheMostSpecificMatchMustPointAtTheGuard) {
  // Answers each run with the current list and exit code, and checks that nothing but "scutil
  // --dns" is asked for.
  struct Scutil final : control::ToolRunner {
    std::string list;
    int code = 0;
    Result<control::ToolOutput> run(std::string_view program, const std::vector<std::string>& args,
                                    std::chrono::seconds) override {
      EXPECT_EQ(program, tools::kScutil);
      EXPECT_EQ(args, std::vector<std::string>{"--dns"});
      return control::FakeToolRunner::exited(code, list);
    }
  } scutil;
  // Declared after scutil, so it is destroyed before the runner it refers to.
  control::ScopedToolRunner installed(scutil);
  const auto uses = [&](std::vector<ResolverBlock> blocks, const Zones& zones = {"ru"}) {
    scutil.list = resolver_list(std::move(blocks));
    return probe_site_uses_local_dns(zones);
  };
  const std::string host(kPublicProbeHost);
  EXPECT_TRUE(uses({kWifiResolver, guard_block("ru")}));
  EXPECT_FALSE(uses({guard_block("ru")}, {"corp.test"}));  // not one of the given zones
  EXPECT_FALSE(uses({guard_block("ru"), domain_resolver(host, {"8.8.8.8"})}));  // a more specific one elsewhere
  // "com" does not cover "ya.ru", so its foreign server is ignored.
  EXPECT_TRUE(uses({domain_resolver("com", {"8.8.8.8"}), guard_block("ru")}));
  EXPECT_FALSE(uses({guard_block("ru"), domain_resolver("ru", {"8.8.8.8"})}));  // equal length must pass too
  // Two nameserver lines fail even when both are the local address.
  EXPECT_FALSE(uses({guard_block("ru", {"nameserver[1] : 127.0.0.1"})}));
  EXPECT_FALSE(uses({kWifiResolver}));
  scutil.list = resolver_list({guard_block("ru")});
  // The list is one that passes; the exit code alone makes the answer false.
  scutil.code = 1;
  EXPECT_FALSE(probe_site_uses_local_dns({"ru"}));
}

TEST(FindZoneProbeName, FirstZoneWhoseProbeNameIsCorporate) {
  RoutingRules rules;
  rules.corporate_zones = {"corp.test", "lab.test"};
  rules.direct.zones = {"direct.corp.test"};
  EXPECT_EQ(find_zone_probe_name({"corp.test", "lab.test"}, rules), "brivel-check.corp.test");
  // "direct.corp.test" sorts first, but its probe name falls under the direct zone, so the search
  // goes on to "lab.test".
  EXPECT_EQ(find_zone_probe_name({"direct.corp.test", "lab.test"}, rules), "brivel-check.lab.test");
  EXPECT_EQ(find_zone_probe_name({"other.test"}, rules), std::nullopt);
  // A label of 250 bytes is over the DNS limit of 63, so the probe name is not valid and the zone
  // is passed over.
  EXPECT_EQ(find_zone_probe_name({std::string(250, 'a') + ".test"}, rules), std::nullopt);
  EXPECT_EQ(dns_stability_text(std::nullopt), "Проверяю устойчивость прямого DNS");
  EXPECT_EQ(dns_stability_text(Error::message("inner").context("outer")), "outer: inner");
}

}  // namespace
}  // namespace brivel::domain_routing::service
