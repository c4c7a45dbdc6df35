/*
 * Compares the text built for a table of rule sets with golden JSON files, and checks that neither
 * argument order nor a repeated call changes the result. Each case goes through
 * build_engine_config with the same interface, resolver and cache path, so a difference between
 * two files comes from the rules or the corporate DNS alone. The helper serializes the value
 * twice, once as it stands and once sorted, before it looks at the file.
 */
#include "domain_routing/engine/engine_config.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/json_writer.h"

namespace brivel::domain_routing::engine {
namespace {

using settings::Ipv4Address;

// Without BRIVEL_SOURCE_DIR the path is relative to the working directory, so the test must then
// run from the source root: "empty" gives ./src/domain_routing/engine/testdata/empty.json.
std::filesystem::path golden_path(std::string_view name) {
  const char* source = std::getenv("BRIVEL_SOURCE_DIR");
  return std::filesystem::path(source != nullptr ? source : ".") / "src/domain_routing/engine/testdata" /
         (std::string(name) + ".json");
}

// BRIVEL_UPDATE_GOLDEN=1 rewrites the files instead; review the diff before committing it.
void expect_golden(std::string_view name, const json::Value& config) {
  const std::string text = write_engine_config(config) + "\n";
  // The value itself is sorted: a writer that keeps insertion order writes the same text.
  EXPECT_EQ(json::write_pretty(config) + "\n", text) << name;
  const std::filesystem::path path = golden_path(name);
  // This returns before the comparison, so a run in update mode checks only the key order.
  if (std::getenv("BRIVEL_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(path, std::ios::binary) << text;
    return;
  }
  std::ifstream in(path, std::ios::binary);
  // A fatal assertion leaves this helper only; the loop in the calling test goes on to the next
  // case.
  ASSERT_TRUE(in) << path;
  std::stringstream golden;
  golden << in.rdbuf();
  EXPECT_EQ(text, golden.str()) << name;
}

CorporateDns corporate_dns() {
  CorporateDns dns;
  dns.interface = "utun4";
  dns.servers = {"10.0.0.10", "10.0.0.2"};
  dns.domains = {"corp.lan"};
  return dns;
}

struct Case {
  std::string_view name;
  RoutingRules rules;
  std::optional<CorporateDns> dns;
};

RoutingRules rules(std::set<std::string> corporate, std::set<std::string> hosts, std::set<std::string> zones,
                   std::set<std::string> sites, std::initializer_list<std::string_view> ips) {
  RoutingRules out;
  out.corporate_zones = std::move(corporate);
  out.vpn_hosts = std::move(hosts);
  out.direct.zones = std::move(zones);
  out.direct.sites = std::move(sites);
  // The parse result is dereferenced unchecked, so each text must be a valid dotted address.
  for (std::string_view ip : ips) out.direct.ips.insert(*Ipv4Address::parse(ip));
  return out;
}

TEST(BuildEngineConfig, MatchesGoldenFiles) {
  // The name is also the golden file's name, so two cases must not share one. The last case
  // overlaps its inputs on purpose: vpn1.corp.lan is both a VPN host and a direct site, inside a
  // corporate zone.
  const Case cases[] = {
      {"empty", {}, std::nullopt},
      {"direct_zones_inside_corporate_zone", rules({"corp.lan"}, {}, {"pub.corp.lan", "x.pub.corp.lan"}, {}, {}),
       std::nullopt},
      {"two_corporate_groups", rules({"a.lan", "b.lan"}, {}, {"w.b.lan"}, {}, {}), corporate_dns()},
      {"corporate_zone_also_direct", rules({"corp.lan"}, {}, {"corp.lan"}, {}, {}), std::nullopt},
      {"corporate_without_dns", rules({"corp.lan"}, {"vpn.corp.lan"}, {}, {"site.example"}, {}), std::nullopt},
      {"corporate_with_dns", rules({"corp.lan"}, {"vpn.corp.lan"}, {}, {}, {}), corporate_dns()},
      {"one_site", rules({}, {}, {}, {"site.example"}, {}), std::nullopt},
      {"direct_addresses", rules({}, {}, {}, {}, {"10.1.1.1", "9.9.9.9"}), std::nullopt},
      {"everything",
       rules({"corp.lan", "other.lan"}, {"vpn1.corp.lan", "vpn2.corp.lan"}, {"pub.corp.lan", "zone.example"},
             {"site.example", "vpn1.corp.lan"}, {"10.1.1.1", "9.9.9.9"}),
       corporate_dns()},
  };
  for (const Case& c : cases) {
    expect_golden(c.name, build_engine_config(c.rules, "en0", "1.1.1.1", c.dns, "/var/db/fakeip-v2.db"));
  }
}

TEST(BuildEngineConfig, DependsOnlyOnTheInputs) {
  // Both values hold the same elements, listed in another order. A builder that let the listing
  // order through would give two texts here.
  RoutingRules a = rules({"b.lan", "a.lan"}, {"vpn.a.lan"}, {"w.b.lan", "z.example"}, {"s.example"}, {"9.9.9.9", "10.1.1.1"});
  RoutingRules b = rules({"a.lan", "b.lan"}, {"vpn.a.lan"}, {"z.example", "w.b.lan"}, {"s.example"}, {"10.1.1.1", "9.9.9.9"});
  EXPECT_EQ(json::write_sorted_pretty(build_engine_config(a, "en0", "1.1.1.1", corporate_dns(), "c.db")),
            json::write_sorted_pretty(build_engine_config(b, "en0", "1.1.1.1", corporate_dns(), "c.db")));
  // This uses the value's own equality, the comparison by which the supervisor decides whether a
  // running engine can stay.
  EXPECT_EQ(build_engine_config(a, "en0", "1.1.1.1", std::nullopt, "c.db"),
            build_engine_config(a, "en0", "1.1.1.1", std::nullopt, "c.db"));
}

}  // namespace
}  // namespace brivel::domain_routing::engine
