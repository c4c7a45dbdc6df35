/*
 * Runs the corporate DNS discovery against made-up resolver lists and a fake route table, and
 * compares each outcome as one line of text. The fixture seeds the route rows, a case composes a
 * list from resolver blocks, and discover() flattens the record, its absence or its error into a
 * string, so interface, server order and domains are checked together. The read_corporate_dns
 * cases go one step further out and have the fake tool runner answer for scutil. The predicate
 * tests at the end need no fake Mac.
 */
#include "domain_routing/service/corporate_dns_discovery.h"

#include "domain_routing/service/resolver_list_fixture.h"
#include "domain_routing/service/routing_test_mac.h"

namespace brivel::domain_routing::service {
namespace {

using Row = FakeRouteTable::Row;
using Texts = std::vector<std::string>;

class CorporateDnsDiscoveryTest : public RoutingTestMac {
 protected:
  CorporateDnsDiscoveryTest() {
    mac_.rows = FakeRouteTable::wifi_with_tunnel();
    mac_.rows.push_back({"10.20/16", "10.20.0.1", "UGSc", "utun5"});
  }
  // The record as "interface servers [domains]", "none", or the error.
  std::string discover(const std::string& list, const Texts& zones = {"mail.corp.example"},
                       const std::optional<ScopeOrigin>& origin = std::nullopt,
                       std::optional<std::string_view> ignored = "utun4") {
    // A new cache for each call lets a test change mac_.rows between two calls; a shared one could
    // still hold the earlier table.
    RouteTableCache routes;
    Result<std::optional<CorporateDns>> found = parse_corporate_dns(list, zones, ignored, origin, routes);
    if (!found) return found.error().chain();
    if (!*found) return "none";
    std::string text = (*found)->interface;
    for (const std::string& server : (*found)->servers) text += " " + server;
    text += " [";
    // The last character is '[' just before the first domain, so that one gets no space: two
    // domains give "[corp.example lab.test]", none gives "[]".
    for (const std::string& domain : (*found)->domains) text += (text.back() == '[' ? "" : " ") + domain;
    // The suffix shows up when the flag is false, so each expected record without it also asserts
    // that `discovered` is true.
    return text + "]" + ((*found)->discovered ? "" : " not discovered");
  }
};

TEST_F(CorporateDnsDiscoveryTest, FindsTheDomainResolverOfTheWorkZones) {
  const std::string list = resolver_list(
      with_mdns({domain_resolver("corp.example", {"10.20.0.54", "10.20.0.53"}), kWifiResolver}),
      {kWifiScoped, kCorporateScoped});
  // The block lists .54 before .53 and the record has .53 first, so the expected order is not that
  // of the list.
  EXPECT_EQ(discover(list), "utun5 10.20.0.53 10.20.0.54 [corp.example]");
  // A resolver for a name below the zone does not answer the zone.
  EXPECT_EQ(discover(list, {"example"}), "none");
  // Two zones through the same servers and interface make one record.
  const std::string two = resolver_list(
      {domain_resolver("corp.example", {"10.20.0.53"}), domain_resolver("Lab.Test.", {"10.20.0.53"})}, {});
  // "Lab.Test." comes out as "lab.test", in lower case and without its final dot, and the server
  // shared by both blocks is listed once.
  EXPECT_EQ(discover(two, {"mail.corp.example", "lab.test"}), "utun5 10.20.0.53 [corp.example lab.test]");
  // Through two interfaces: the user must keep one connection.
  mac_.rows.push_back({"10.30/16", "10.30.0.1", "UGSc", "ppp0"});
  const std::string split = resolver_list(
      {domain_resolver("corp.example", {"10.20.0.53"}), domain_resolver("lab.test", {"10.30.0.53"}, "16 (ppp0)")});
  EXPECT_EQ(discover(split, {"corp.example", "lab.test"}),
            "Найдено несколько корпоративных маршрутов DNS. Оставьте одно рабочее подключение");
  EXPECT_EQ(discover(split, {"corp.example", "lab.test"}, std::nullopt, "ppp0"),
            "utun5 10.20.0.53 [corp.example]");  // the ignored interface is no VPN
}

TEST_F(CorporateDnsDiscoveryTest, ADefaultResolverCountsOnlyWhenScopedAndRouted) {
  const std::string list = resolver_list(with_mdns({kCorporateDefault, kWifiResolver}), {kWifiScoped, kCorporateScoped});
  EXPECT_EQ(discover(list), "utun5 10.20.0.53 10.20.0.54 []");
  EXPECT_EQ(discover(resolver_list(with_mdns({kCorporateDefault, kWifiResolver}))), "none");  // no scoped section

  const struct {
    const char* name;
    std::vector<Row> corporate_rows;  // in place of 10.20/16 on utun5
  } tables[] = {
      {"a scoped row", {{"10.20/16", "10.20.0.1", "UGScI", "utun5"}}},
      {"a half route", {{"0/1", "10.20.0.1", "UGSc", "utun5"}}},
      {"a reject row", {{"10.20/16", "10.20.0.1", "UGRSc", "utun5"}}},
  };
  for (const auto& c : tables) {
    // The rows are rebuilt for each table, because the fixture's plain 10.20/16 row would
    // otherwise confirm the servers and hide the row being tried.
    mac_.rows = FakeRouteTable::wifi_with_tunnel();
    mac_.rows.insert(mac_.rows.end(), c.corporate_rows.begin(), c.corporate_rows.end());
    EXPECT_EQ(discover(list, {"mail.corp.example"}, std::nullopt, std::nullopt), "none") << c.name;
  }
  mac_.rows = FakeRouteTable::wifi_with_tunnel();
  // The counterpart of the table above: the same network on the same interface, now with flags
  // that are accepted, although the row has no G flag.
  mac_.rows.push_back({"10.20/16", "10.20.0.1", "UCS", "utun5"});
  EXPECT_EQ(discover(list), "utun5 10.20.0.53 10.20.0.54 []");

  // A public server on a default resolver never counts, even when scoped on the VPN.
  const ResolverBlock public_default = {"nameserver[0] : 8.8.8.8", "if_index : 17 (utun5)"};
  const ResolverBlock public_scoped = {"nameserver[0] : 8.8.8.8", "if_index : 17 (utun5)", "flags : Scoped"};
  // The host route through utun5 rules out a missing route as the cause of "none", which leaves
  // the public address itself.
  mac_.rows.push_back({"8.8.8.8/32", "10.20.0.1", "UGSc", "utun5"});
  EXPECT_EQ(discover(resolver_list({public_default}, {public_scoped})), "none");

  // A domain candidate wins over the default one.
  const std::string both = resolver_list({kCorporateDefault, domain_resolver("corp.example", {"10.20.0.60"})},
                                         {kCorporateScoped});
  EXPECT_EQ(discover(both), "utun5 10.20.0.60 [corp.example]");
}

TEST_F(CorporateDnsDiscoveryTest, ScopedBlocksOnlyFromVpnInterfacesWithUsableServers) {
  // The main block stays fixed while the scoped one varies, so a differing result is due to the
  // scoped block alone.
  const ResolverBlock main = {"nameserver[0] : 10.20.0.53", "if_index : 17 (utun5)"};
  const struct {
    const char* name;
    ResolverBlock scoped;
    std::string expected;
  } cases[] = {
      {"utun5", {"nameserver[0] : 10.20.0.53", "if_index : 17 (utun5)"}, "utun5 10.20.0.53 []"},
      {"the engine's utun89", {"nameserver[0] : 10.20.0.53", "if_index : 89 (utun89)"}, "none"},
      {"the ignored tunnel", {"nameserver[0] : 10.20.0.53", "if_index : 12 (utun4)"}, "none"},
      {"Wi-Fi", {"nameserver[0] : 10.20.0.53", "if_index : 11 (en0)"}, "none"},
      {"no name", {"nameserver[0] : 10.20.0.53", "if_index : 17"}, "none"},
      {"port 5353", {"nameserver[0] : 10.20.0.53", "port : 5353", "if_index : 17 (utun5)"}, "none"},
      {"port 53", {"nameserver[0] : 10.20.0.53", "port : 53", "if_index : 17 (utun5)"}, "utun5 10.20.0.53 []"},
      {"unusable servers skipped",
       {"nameserver[0] : 127.0.0.1", "nameserver[1] : fd00::53", "nameserver[2] : 169.254.1.1",
        "nameserver[3] : 224.0.0.251", "nameserver[4] : 0.0.0.0", "nameserver[5] : 10.20.0.53",
        "if_index : 17 (utun5)"},
       "utun5 10.20.0.53 []"},
      {"a gap ends the list", {"nameserver[0] : 10.20.0.99", "nameserver[2] : 10.20.0.53", "if_index : 17 (utun5)"},
       "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(discover(resolver_list({main}, {c.scoped})), c.expected) << c.name;
}

TEST_F(CorporateDnsDiscoveryTest, WhileTheScopeIsInForceSeesTheEntryAsItWas) {
  // The service narrowed the corporate entry to corp.example: the list shows the narrowed entry
  // as a domain resolver with exactly the origin's servers, which must not count.
  const std::string list = resolver_list({domain_resolver("corp.example", {"10.20.0.53", "10.20.0.54"})},
                                         {kCorporateScoped});
  // The empty domain stands for the entry's role as default resolver. It is not printed as a
  // domain, and corp.example beside it is what answers the zone.
  const ScopeOrigin origin{{"", "corp.example"}, {"10.20.0.53", "10.20.0.54"}};
  EXPECT_EQ(discover(list, {"mail.corp.example"}, origin), "utun5 10.20.0.53 10.20.0.54 [corp.example]");
  const ScopeOrigin match_all_only{{""}, {"10.20.0.53", "10.20.0.54"}};
  // The list still shows corp.example, so the empty brackets prove that the narrowed block was
  // passed over and the origin was used as a default resolver.
  EXPECT_EQ(discover(list, {"mail.corp.example"}, match_all_only), "utun5 10.20.0.53 10.20.0.54 []");
}

TEST_F(CorporateDnsDiscoveryTest, ReadRunsNothingWithoutZonesAndReadsTheRouteTableOnce) {
  // Success is asserted here, not a record: no zones is a valid request, answered before any tool
  // is started.
  ASSERT_TRUE(read_corporate_dns({}, std::nullopt));
  EXPECT_TRUE(mac_.calls.empty());

  mac_.others.reply(std::string(tools::kScutil), {"--dns"},
                    control::FakeToolRunner::exited(0, resolver_list({kCorporateDefault}, {kCorporateScoped})));
  Result<std::optional<CorporateDns>> found = read_corporate_dns({"mail.corp.example"}, "utun4");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ(**found, (CorporateDns{"utun5", {"10.20.0.53", "10.20.0.54"}, {}, true}));
  // Both servers need a route check but must share one fetched table. The comparison adds 1 for
  // each netstat call and 0 for other programs.
  std::size_t netstat = 0;
  for (const auto& call : mac_.calls) netstat += call.program == tools::kNetstat;
  EXPECT_EQ(netstat, 1u);
}

TEST_F(CorporateDnsDiscoveryTest, AFailingResolverListIsTheError) {
  mac_.others.reply(std::string(tools::kScutil), {"--dns"}, control::FakeToolRunner::exited(1, "", "scutil: failed\n"));
  // The error joins the program, its exit status and its error output, with the trailing newline
  // removed.
  EXPECT_EQ(error_of(read_corporate_dns({"mail.corp.example"}, "utun4")),
            "/usr/sbin/scutil (exit status: 1): scutil: failed");
}

TEST(DefaultResolverUsesServers, PassesOverDomainBlocksButNotALoneDot) {
  const Texts servers{"10.20.0.53"};
  EXPECT_TRUE(default_resolver_uses_servers(resolver_list({kCorporateDefault}), servers));
  EXPECT_FALSE(default_resolver_uses_servers(resolver_list({domain_resolver("local", {"10.20.0.53"})}), servers));
  // A lone dot is the DNS root, so the block answers every name just as one without a domain does.
  EXPECT_TRUE(default_resolver_uses_servers(resolver_list({domain_resolver(".", {"10.20.0.53"})}), servers));
  // The server is present in the scoped section alone, which does not make it a default resolver's
  // server.
  EXPECT_FALSE(default_resolver_uses_servers(resolver_list({kWifiResolver}, {kCorporateScoped}), servers));
  EXPECT_FALSE(default_resolver_uses_servers(resolver_list({kCorporateDefault}), {}));
}

TEST(IsVpnInterfaceName, AcceptsOnlyTunnelNamesWithANumber) {
  for (std::string_view name : {"utun3", "tun0", "tap12", "ppp0", "ipsec1", "wg0"}) {
    EXPECT_TRUE(is_vpn_interface_name(name, std::nullopt)) << name;
  }
  // The whole name has to match: a missing number, a capital letter or a trailing space is enough
  // to refuse it, and utun89 is refused despite its valid form.
  for (std::string_view name : {"utun89", "utun", "utunx", "en0", "Utun3", "bridge0", "utun3 ", ""}) {
    EXPECT_FALSE(is_vpn_interface_name(name, std::nullopt)) << name;
  }
  EXPECT_FALSE(is_vpn_interface_name("utun4", "utun4"));
}

}  // namespace
}  // namespace brivel::domain_routing::service
