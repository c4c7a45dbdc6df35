// The routing service's changes to a simulated Mac: real route, netstat, scutil and cache programs,
// the simulated dynamic store and the sysroot's files.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "domain_routing/routing_folder.h"
#include "domain_routing/service/direct_host_routes.h"
#include "domain_routing/service/dns_scope.h"
#include "domain_routing/service/resolver_files.h"
#include "domain_routing/service/scoped_default_routes.h"
#include "domain_routing/service/virtual_guard.h"
#include "platform/dynamic_store.h"
#include "platform/tools.h"
#include "sim/fixture.h"
#include "sim/scenarios.h"

namespace brivel::domain_routing::service {
namespace {

using settings::Ipv4Address;

// The text must be a valid address: the parse result is dereferenced unchecked.
Ipv4Address ip(std::string_view text) { return *Ipv4Address::parse(text); }

// A file that cannot be opened reads as "<missing>", so one string comparison can check either the
// content or the absence.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<missing>";
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// An atomic rewrite renames a new file into place and so changes the inode. An equal inode before
// and after a call therefore shows that the journal was not replaced, even by identical bytes.
// Gives 0 when there is no entry.
ino_t inode(const std::filesystem::path& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

template <class T>
std::string error_of(const Result<T>& result) {
  // Comparing with "ok" instead of testing the result makes a failed assertion print the whole
  // error chain.
  return result ? std::string("ok") : result.error().chain();
}

class RoutingScenarioTest : public ::testing::Test {
 protected:
  RoutingScenarioTest() {
    // The journals are written into this folder, so it has to exist before a test calls the
    // service.
    std::filesystem::create_directories(routing_file_on_disk("."));
    mac_.change([](sim::World& w) {
      sim::add_base_system(w);
      sim::add_wifi(w);
      sim::add_amnezia_tunnel(w);
    });
  }
  // Matches the destination text exactly and returns copies, which stay valid when the simulated
  // routes change later.
  std::vector<sim::Route> rows_for(std::string_view destination) const {
    std::vector<sim::Route> found;
    for (const sim::Route& route : mac_.world().routes) {
      if (route.destination == destination) found.push_back(route);
    }
    return found;
  }
  // The runs that may change the Mac: route without "get", and the cache flush.
  std::vector<sim::Call> changing_calls() const {
    std::vector<sim::Call> found;
    for (const sim::Call& call : mac_.world().calls) {
      // The verb is the second argument, after "-n". A run of route too short to have a verb
      // counts as a change, so it cannot slip past the checks for no changes.
      const bool route_change = call.program == tools::kRoute && !(call.args.size() > 1 && call.args[1] == "get");
      if (route_change || call.program == tools::kDscacheutil || call.program == tools::kKillall) {
        found.push_back(call);
      }
    }
    return found;
  }
  // Every key of the simulated dynamic store with its bytes.
  static std::map<std::string, std::string> store_files() {
    // Comparing two of these maps shows an added key, a removed key and any changed byte alike.
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(platform::dynamic_store_folder())) {
      files[entry.path().filename().string()] = read_file(entry.path());
    }
    return files;
  }

  sim::SysrootFixture mac_;
};

// Follows direct host routes through a first sync, a repeated one and the removal.
TEST_F(RoutingScenarioTest, TwoDirectAddressesGetTwoHostRoutesOnce) {
  const std::set<Ipv4Address> wanted{ip("203.0.113.7"), ip("198.51.100.9")};
  ASSERT_EQ(error_of(sync_direct_host_routes(wanted, "192.168.1.1", "en0", "utun4")), "ok");
  for (std::string_view address : {"203.0.113.7", "198.51.100.9"}) {
    const std::vector<sim::Route> rows = rows_for(address);
    ASSERT_EQ(rows.size(), 1u) << address;
    EXPECT_EQ(rows[0].gateway, "192.168.1.1");
    // Up, through a gateway, to a single host, static: the flags netstat shows for a host route
    // added by hand.
    EXPECT_EQ(rows[0].flags, "UGHS");
    EXPECT_EQ(rows[0].interface, "en0");
  }
  EXPECT_EQ(read_file(routing_file_on_disk(kDirectIpsFile)),
            R"({"198.51.100.9":{"gateway":"192.168.1.1","interface":"en0"},)"
            R"("203.0.113.7":{"gateway":"192.168.1.1","interface":"en0"}})");

  const std::vector<sim::Route> before = mac_.world().routes;
  const ino_t journal = inode(routing_file_on_disk(kDirectIpsFile));
  // Forgets the route runs of the first sync, so that the check for changes below sees only the
  // second one.
  mac_.clear_calls();
  ASSERT_EQ(error_of(sync_direct_host_routes(wanted, "192.168.1.1", "en0", "utun4")), "ok");
  EXPECT_TRUE(changing_calls().empty());
  EXPECT_EQ(mac_.world().routes, before);
  EXPECT_EQ(inode(routing_file_on_disk(kDirectIpsFile)), journal);  // not rewritten

  // The removal is given no addresses; both routes and the journal must still be gone afterwards.
  ASSERT_EQ(error_of(remove_direct_host_routes()), "ok");
  EXPECT_TRUE(rows_for("203.0.113.7").empty());
  EXPECT_TRUE(rows_for("198.51.100.9").empty());
  EXPECT_EQ(read_file(routing_file_on_disk(kDirectIpsFile)), "<missing>");
}

// The existing route has the same gateway, flags and interface as one the service would add, so
// its look cannot tell who owns it. No journal entry is made for it, and the removal therefore has
// to leave it in place.
TEST_F(RoutingScenarioTest, AForeignHostRouteOnTheSameAddressIsLeftAlone) {
  mac_.change([](sim::World& w) { w.routes.push_back({"203.0.113.7", "192.168.1.1", "UGHS", "en0", ""}); });
  const std::vector<sim::Route> before = mac_.world().routes;
  ASSERT_EQ(error_of(sync_direct_host_routes({ip("203.0.113.7")}, "192.168.1.1", "en0", "utun4")), "ok");
  ASSERT_EQ(error_of(remove_direct_host_routes()), "ok");
  EXPECT_TRUE(changing_calls().empty());
  EXPECT_EQ(mac_.world().routes, before);
  EXPECT_EQ(read_file(routing_file_on_disk(kDirectIpsFile)), "<missing>");
}

// Takes the guard route through its own life cycle, then through two conflicts: a route with
// another gateway, and one that looks like the service's own but has no marker.
TEST_F(RoutingScenarioTest, GuardRouteCases) {
  // Wanted on a clean Mac: marker first, then the reject route through loopback.
  ASSERT_EQ(error_of(set_virtual_guard_route(true)), "ok");
  EXPECT_EQ(read_file(routing_file_on_disk(kVirtualGuardFile)), "true");
  EXPECT_EQ(*read_virtual_guard_state(), GuardState::Own);
  // The second request must find the guard in place: no route change, and the marker keeps its
  // inode.
  const ino_t marker = inode(routing_file_on_disk(kVirtualGuardFile));
  mac_.clear_calls();
  ASSERT_EQ(error_of(set_virtual_guard_route(true)), "ok");
  EXPECT_TRUE(changing_calls().empty());
  EXPECT_EQ(inode(routing_file_on_disk(kVirtualGuardFile)), marker);
  ASSERT_EQ(error_of(set_virtual_guard_route(false)), "ok");
  EXPECT_EQ(*read_virtual_guard_state(), GuardState::Absent);
  EXPECT_EQ(read_file(routing_file_on_disk(kVirtualGuardFile)), "<missing>");

  const std::string foreign = "Диапазон виртуальных адресов занят другим маршрутом. Проверьте конфликт 198.19.0.0/16";
  // Another program's route through another gateway.
  mac_.change([](sim::World& w) { w.routes.push_back({"198.19.0.0/16", "192.168.1.1", "UGSc", "en0", ""}); });
  EXPECT_EQ(error_of(set_virtual_guard_route(true)), foreign);
  // A refused request must leave no marker, or a later switch-off could take the other program's
  // route for its own.
  EXPECT_EQ(read_file(routing_file_on_disk(kVirtualGuardFile)), "<missing>");
  // Our shape, but no marker: never ours to delete.
  mac_.change([](sim::World& w) {
    // Overwrites the conflicting route pushed just above, which is still the last row because the
    // refused request added none.
    w.routes.back() = {"198.19.0.0/16", "127.0.0.1", "UGRS", "lo0", ""};
  });
  mac_.clear_calls();
  EXPECT_EQ(error_of(set_virtual_guard_route(false)), "ok");  // no marker: nothing to do, nothing read
  EXPECT_TRUE(mac_.world().calls.empty());
  // Switching on is refused even for a route of the right shape, because without the marker it
  // belongs to someone else.
  EXPECT_EQ(error_of(set_virtual_guard_route(true)), foreign);
  EXPECT_EQ(rows_for("198.19.0.0/16").size(), 1u);
  EXPECT_TRUE(changing_calls().empty());
}

// The journal lists en0 first and utun89 second, so newest first means that utun89 is deleted
// before en0.
TEST_F(RoutingScenarioTest, ScopedDefaultRoutesAreRemovedNewestFirst) {
  mac_.change([](sim::World& w) { w.routes.push_back({"default", "192.168.1.1", "UGScI", "utun89", ""}); });
  std::ofstream(routing_file_on_disk(kScopedRoutesFile))
      << R"([{"gateway":"192.168.1.1","interface":"en0"},{"gateway":"192.168.1.1","interface":"utun89"}])";
  ASSERT_EQ(error_of(remove_scoped_default_routes()), "ok");
  const std::vector<sim::Call> changes = changing_calls();
  ASSERT_EQ(changes.size(), 2u);
  // Each deletion names its interface with -ifscope, which keeps it to that interface's scoped
  // default and away from the ordinary default route.
  EXPECT_EQ(changes[0].args, (std::vector<std::string>{"-n", "delete", "-net", "default", "192.168.1.1", "-ifscope", "utun89"}));
  EXPECT_EQ(changes[1].args, (std::vector<std::string>{"-n", "delete", "-net", "default", "192.168.1.1", "-ifscope", "en0"}));
  for (const sim::Route& route : mac_.world().routes) {
    EXPECT_FALSE(route.destination == "default" && route.flags.find('I') != std::string::npos) << route.interface;
  }
  EXPECT_EQ(read_file(routing_file_on_disk(kScopedRoutesFile)), "<missing>");
}

// One pair of resolver files goes through creation, repair of a deleted file, refusal of an edited
// one and removal. The steps build on each other, so their order matters.
TEST_F(RoutingScenarioTest, ResolverFilesAreJournaledRestoredRefusedAndRemoved) {
  const std::filesystem::path folder = mac_.root() / "etc/resolver";
  std::filesystem::create_directories(folder);
  const std::filesystem::path journal = routing_file_on_disk(kResolversFile);
  Result<ResolverFileChanges> created = apply_resolver_files({"corp.example", "ru"}, journal);
  ASSERT_TRUE(created);
  EXPECT_EQ(created->created, 2u);
  // The journal holds bare zone names, while the files on disk carry the prefix "brivel-".
  EXPECT_EQ(read_file(journal), R"(["corp.example","ru"])");
  EXPECT_EQ(read_file(folder / "brivel-ru"), "domain ru\nnameserver 127.0.0.1\nport 15453\nsearch_order 1\ntimeout 2\n");

  // A journaled file that has vanished is put back and counted as restored, not as created.
  std::filesystem::remove(folder / "brivel-ru");
  Result<ResolverFileChanges> restored = apply_resolver_files({"corp.example", "ru"}, journal);
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->restored, 1u);

  // One appended line is enough to make the content differ from what the service wrote, and the
  // next apply then fails instead of overwriting it.
  std::ofstream(folder / "brivel-corp.example", std::ios::app) << "nameserver 10.20.0.53\n";
  EXPECT_EQ(error_of(apply_resolver_files({"corp.example", "ru"}, journal)),
            "DNS-правило /etc/resolver/brivel-corp.example изменено другой программой; файл сохранён");

  mac_.clear_calls();
  ASSERT_EQ(error_of(remove_resolver_files()), "ok");
  EXPECT_EQ(read_file(journal), "<missing>");
  EXPECT_EQ(read_file(folder / "brivel-ru"), "<missing>");
  EXPECT_NE(read_file(folder / "brivel-corp.example"), "<missing>");  // edited by someone: kept
  const std::vector<sim::Call> changes = changing_calls();
  // Removing the files flushes the DNS caches once, with one run of each program in this order.
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].program, tools::kDscacheutil);
  EXPECT_EQ(changes[1].program, tools::kKillall);
}

// Narrows the other client's DNS entry twice and restores it once. The final comparison with the
// first snapshot shows that the second apply did not save the already narrowed entry as the
// original.
TEST_F(RoutingScenarioTest, DnsScopeRoundTripsTheStoreByteForByte) {
  ASSERT_TRUE(sim::publish_wifi_store());
  ASSERT_TRUE(sim::publish_cisco_store());
  // The Cisco client answers every name: a match-all supplemental entry.
  const std::string dns_key = service_dns_key(sim::kCiscoServiceId);
  ASSERT_TRUE(sim::put_store_value(dns_key, plist::Dictionary{{"SearchDomains", plist::Array{"corp.example"}},
                                                              {"ServerAddresses", plist::Array{"10.20.0.53", "10.20.0.54"}},
                                                              {"SupplementalMatchDomains", plist::Array{"", "corp.example"}},
                                                              {"SupplementalMatchOrders", plist::Array{100000, 100000}}}));
  const std::map<std::string, std::string> before = store_files();
  RoutingRules rules;
  rules.corporate_zones = {"corp.example", "lab.example"};
  const CorporateDns corporate{"utun5", {"10.20.0.53", "10.20.0.54"}, {}, true};

  Result<std::optional<std::set<std::string>>> applied = apply_dns_scope(corporate, rules);
  ASSERT_EQ(error_of(applied), "ok");
  // lab.example is named only in the rules, not in the store entry, and must still be among the
  // zones in force.
  EXPECT_EQ(**applied, (std::set<std::string>{"corp.example", "lab.example"}));
  EXPECT_NE(store_files(), before);
  const std::map<std::string, std::string> narrowed = store_files();
  ASSERT_EQ(error_of(apply_dns_scope(corporate, rules)), "ok");
  // Applying the same scope again must leave every byte of the store as it was.
  EXPECT_EQ(store_files(), narrowed);

  ASSERT_EQ(error_of(restore_dns_scope()), "ok");
  EXPECT_EQ(store_files(), before);
  EXPECT_EQ(read_file(routing_file_on_disk(kDnsScopeFile)), "<missing>");
}

}  // namespace
}  // namespace brivel::domain_routing::service
