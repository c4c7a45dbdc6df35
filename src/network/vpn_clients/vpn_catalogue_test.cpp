// The VPN-client catalogue and the identification of another tunnel's client from store entities.
#include "network/vpn_clients/vpn_catalogue.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "network/dynamic_store.h"
#include "platform/memory_dynamic_store.h"

namespace brivel::network {
namespace {

using Texts = std::vector<std::string>;

// Positions matter here: the lookups below use fixed indexes, so inserting or reordering a client
// shifts entries 0, 1, 5 and 10 as well as the name list.
TEST(VpnCatalogue, HoldsTheElevenClientsInOrderAsPrettyJson) {
  const std::vector<Entry>& catalogue = init_vpn_catalogue();
  Texts names;
  for (const Entry& entry : catalogue) names.push_back(entry.name);
  EXPECT_EQ(names, (Texts{"КриптоПро NGate", "Cisco AnyConnect", "AmneziaVPN", "FortiClient", "GlobalProtect",
                          "Ivanti Secure Access", "WireGuard", "Tailscale", "Viscosity", "Tunnelblick",
                          "Zscaler Client Connector"}));
  // An absent optional field and an empty list are different values: this entry has std::nullopt
  // for its last field, while the next one has it for its second.
  EXPECT_EQ(catalogue[0], (Entry{"КриптоПро NGate", Texts{"NGateClient"}, {"ru.cryptopro.ngateclient"}, std::nullopt}));
  EXPECT_EQ(catalogue[1], (Entry{"Cisco AnyConnect", std::nullopt,
                                 {"com.cisco.secureclient.gui", "com.cisco.anyconnect.gui", "com.cisco.anyconnect"},
                                 Texts{"com.cisco.secureclient", "com.cisco.anyconnect"}}));
  EXPECT_EQ(catalogue[5].providers, Texts{"net.pulsesecure"});
  EXPECT_EQ(catalogue[10], (Entry{"Zscaler Client Connector", std::nullopt, {"com.zscaler.tray"}, Texts{"com.zscaler.zscaler"}}));
  // The compiled text is the catalogue's own pretty form: missing optional keys left out.
  EXPECT_EQ(vpn_catalogue_text(), json::write_record_pretty(catalogue));
}

TEST(VpnCatalogue, ReaderRejectsRepeatsAndMissingKeys) {
  // Columns count from 1 and point at the end of the offending token: the closing quote of the
  // second "name" key is the 21st character.
  EXPECT_EQ(parse_vpn_catalogue(R"([{"name": "A", "name": "B", "app_ids": []}])").error().display(),
            "duplicate field `name` at line 1 column 21");
  // A missing key is only known once the object ends, so the column is that of the closing brace,
  // the 14th character.
  EXPECT_EQ(parse_vpn_catalogue(R"([{"name": "A"}])").error().display(), "missing field `app_ids` at line 1 column 14");
  // An unknown key such as "icon" is accepted, and so is an empty app_ids list, as long as the key
  // is present.
  EXPECT_TRUE(parse_vpn_catalogue(R"([{"name": "A", "app_ids": [], "icon": 1}])"));
}

TEST(FindCatalogueClient, MatchesTheNameExactly) {
  EXPECT_EQ(find_catalogue_client("WireGuard"), (VpnClient{"WireGuard", {"com.wireguard.macos"}}));
  // Unlike the dotted ids below, names are compared with case: only the catalogue's own spelling
  // finds the client.
  EXPECT_EQ(find_catalogue_client("wireguard"), std::nullopt);
  EXPECT_EQ(find_catalogue_client(""), std::nullopt);
}

// The character after the prefix decides: "net.pulsesecure.vpn" goes on with a dot and matches,
// while "net.pulsesecurevpn" and "net.pulsesecure-" share the same prefix and do not. The observed
// id may be longer than the catalogue's but not shorter, so "net.pulse" fails.
TEST(MatchDottedId, EqualOrFollowedByADotIgnoringAsciiCase) {
  const struct {
    const char* observed;
    bool match;
  } cases[] = {
      {"net.pulsesecure", true},         {"NET.PulseSecure", true},     {"net.pulsesecure.vpn", true},
      {"net.pulsesecurevpn", false},     {"net.pulsesecure-", false},   {"xnet.pulsesecure", false},
      {"net.pulse", false},              {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(match_dotted_id({c.observed}, "net.pulsesecure"), c.match) << c.observed;
  // One matching id in the list is enough, wherever it stands; here the first fails and the second
  // matches.
  EXPECT_TRUE(match_dotted_id({"a.b.c", "net.pulsesecure.x"}, "net.pulsesecure"));
  EXPECT_FALSE(match_dotted_id({}, "net.pulsesecure"));
}

// Two dots are the minimum, not the exact number, and a hyphen is allowed in a label where an
// underscore or a space is not. The length limit is inclusive: "a.b." is 4 bytes, so 196 more make
// 200 and pass, and 197 make 201 and fail.
TEST(IsObservableId, TwoDotsNonEmptyAsciiLabelsAtMost200Bytes) {
  const struct {
    std::string id;
    bool ok;
  } cases[] = {
      {"com.wireguard.macos", true},  {"com.fortinet.forticlient.x", true}, {"io.tailscale-2.ipn", true},
      {"com.wireguard", false},       {"com..wireguard", false},            {".com.wireguard", false},
      {"com.wireguard.", false},      {"com.wire guard.x", false},          {"com.wire_guard.x", false},
      {"ком.wireguard.x", false},     {"a.b." + std::string(196, 'c'), true}, {"a.b." + std::string(197, 'c'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_observable_id(c.id), c.ok) << c.id;
}

// Each test starts with a fresh in-memory store. The member order matters: store_ is built from
// memory_, so memory_ must be declared first, to be constructed before it and destroyed after it.
class IdentifyVpnClientTest : public ::testing::Test {
 protected:
  // Ties a service to an interface through InterfaceName in its State IPv4 entity, which is how
  // identify_vpn_client gets from "utun7" to the service whose other entities it reads.
  void service(std::string_view id, std::string_view interface) {
    ASSERT_TRUE(set_store_value(fmt::format("State:/Network/Service/{}/IPv4", id),
                                plist::Value(plist::Dictionary{{"InterfaceName", std::string(interface)}})));
  }
  void entity(std::string_view key, plist::Dictionary fields) {
    ASSERT_TRUE(set_store_value(key, plist::Value(std::move(fields))));
  }
  platform::MemoryDynamicStore memory_;
  platform::ScopedDynamicStore store_{memory_};
};

TEST_F(IdentifyVpnClientTest, NamesTheOneMatchingClient) {
  service("S1", "utun7");
  entity("Setup:/Network/Service/S1/VPN", {{"ProviderBundleIdentifier", "COM.FORTINET.FORTICLIENT.vpn"}});
  // The observed id matches despite its upper case and its extra ".vpn" label, and the result
  // carries the catalogue's app id, not the observed one.
  EXPECT_EQ(identify_vpn_client("utun7"), (VpnClient{"FortiClient", {"com.fortinet.FortiClient"}}));
  EXPECT_EQ(identify_vpn_client("utun8"), std::nullopt);

  // A second service on the interface leaves it unclear.
  service("S2", "utun7");
  // S2 has no VPN entity of its own, yet its presence alone withdraws the answer that S1 gave
  // above.
  EXPECT_EQ(identify_vpn_client("utun7"), std::nullopt);
}

// The ids match no catalogue client, so the result shows the collected list itself.
// "com.example.two" occurs twice and is kept once, at its first place. Whichever Setup entity is
// read first, it precedes "com.example.one", because PluginType is read before SubType.
TEST_F(IdentifyVpnClientTest, CollectsIdsFromFourEntitiesInOrder) {
  service("S1", "utun7");
  entity("Setup:/Network/Service/S1/Interface", {{"SubType", "com.example.one"}, {"PluginType", "com.example.two"}});
  entity("Setup:/Network/Service/S1/VPN", {{"ProviderBundleIdentifier", "com.example.two"},
                                           {"PluginType", "com.example..bad"}});
  // A value that is not a dictionary adds no ids and does not stop the collection.
  ASSERT_TRUE(set_store_value("State:/Network/Service/S1/VPN", plist::Value(std::string("com.example.not-a-dict"))));
  // Two of these fields drop out: "com.example" has one dot only and 7 is not a string. That
  // leaves "org.example.three", which comes last because this entity is read after the Setup ones.
  entity("State:/Network/Service/S1", {{"PluginType", "com.example"}, {"SubType", 7}, {"ProviderBundleIdentifier",
                                                                                       "org.example.three"}});
  // Ids in collection order: fields ProviderBundleIdentifier, PluginType, SubType per entity.
  EXPECT_EQ(identify_vpn_client("utun7"), (VpnClient{"", {"com.example.two", "com.example.one", "org.example.three"}}));
}

TEST(MatchVpnClient, OneMatchNamesTwoMatchesNameNothing) {
  // The name alone can identify a client, with no ids at all. The next case shows that this
  // comparison respects case, and that no match and no ids give std::nullopt.
  EXPECT_EQ(match_vpn_client("NGateClient", {}), (VpnClient{"КриптоПро NGate", {"ru.cryptopro.ngateclient"}}));
  EXPECT_EQ(match_vpn_client("ngateclient", {}), std::nullopt);
  // One id points to Cisco AnyConnect and the other to WireGuard, so neither is named and the ids
  // are not returned either.
  EXPECT_EQ(match_vpn_client("X", {"com.cisco.anyconnect.vpnplugin", "com.wireguard.macos.network-extension"}),
            std::nullopt);
  // A single match returns all the client's app ids from the catalogue, including one that was not
  // observed.
  EXPECT_EQ(match_vpn_client("X", {"io.tailscale.ipn.macsys"}),
            (VpnClient{"Tailscale", {"io.tailscale.ipn.macsys", "io.tailscale.ipn.macos"}}));
  // With ids but no matching client the name stays empty and the observed ids are handed back.
  EXPECT_EQ(match_vpn_client("X", {"com.example.vpn"}), (VpnClient{"", {"com.example.vpn"}}));
}

}  // namespace
}  // namespace brivel::network
