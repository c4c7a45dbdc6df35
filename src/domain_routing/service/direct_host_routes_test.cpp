#include "domain_routing/service/direct_host_routes.h"

#include <sys/wait.h>

#include "domain_routing/service/routing_test_mac.h"
#include "domain_routing/service/scoped_default_routes.h"

namespace brivel::domain_routing::service {
namespace {

using Row = FakeRouteTable::Row;
using settings::Ipv4Address;
using Args = std::vector<std::string>;

Ipv4Address host_ip(std::string_view text) { return *Ipv4Address::parse(text); }

class DirectHostRoutesTest : public RoutingTestMac {
 protected:
  DirectHostRoutesTest() { mac_.rows = FakeRouteTable::wifi_with_tunnel(); }
  std::string sync(const std::set<Ipv4Address>& wanted, std::string_view gateway = "192.168.1.1") {
    return error_of(sync_direct_host_routes(wanted, gateway, "en0", "utun4"));
  }
  std::vector<Args> changes() const {
    std::vector<Args> found;
    for (const auto& call : mac_.route_changes()) found.push_back(call.args);
    return found;
  }
  const std::string journal_two_ =
      R"({"198.51.100.9":{"gateway":"192.168.1.1","interface":"en0"},)"
      R"("203.0.113.7":{"gateway":"192.168.1.1","interface":"en0"}})";
};

TEST_F(DirectHostRoutesTest, PinsTwoAddressesJournalFirstAndThenChangesNothing) {
  ASSERT_EQ(sync({host_ip("203.0.113.7"), host_ip("198.51.100.9")}), "ok");
  EXPECT_EQ(changes(), (std::vector<Args>{{"-n", "add", "-host", "198.51.100.9", "192.168.1.1"},
                                          {"-n", "add", "-host", "203.0.113.7", "192.168.1.1"}}));
  EXPECT_EQ(read_routing(kDirectIpsFile), journal_two_);
  EXPECT_EQ(mode_of(routing(kDirectIpsFile)), 0600u);

  mac_.calls.clear();
  ASSERT_EQ(sync({host_ip("203.0.113.7"), host_ip("198.51.100.9")}), "ok");
  EXPECT_TRUE(changes().empty());
  EXPECT_EQ(read_routing(kDirectIpsFile), journal_two_);

  // Dropping one address deletes exactly its route; removing all deletes the journal.
  ASSERT_EQ(sync({host_ip("203.0.113.7")}), "ok");
  EXPECT_EQ(changes(), (std::vector<Args>{{"-n", "delete", "-host", "198.51.100.9", "192.168.1.1"}}));
  ASSERT_EQ(error_of(remove_direct_host_routes()), "ok");
  EXPECT_EQ(read_routing(kDirectIpsFile), "<missing>");
  EXPECT_EQ(mac_.rows, FakeRouteTable::wifi_with_tunnel());
}

// The engine replaces a taken prefix with its own route on its TUN, as the real one does on EEXIST.
TEST_F(DirectHostRoutesTest, TheEnginesOwnHostRouteStandsForOursAndAnyOtherStaysAConflict) {
  const Row engine_row{"203.0.113.7", "198.18.0.1", "UGHS", "utun89"};
  // Engine first: nothing pinned, journaled or reported.
  mac_.rows.push_back(engine_row);
  EXPECT_EQ(sync({host_ip("203.0.113.7")}), "ok");
  EXPECT_TRUE(changes().empty());
  EXPECT_EQ(read_routing(kDirectIpsFile), "<missing>");

  // Pinned first, then replaced by the engine: the entry is forgotten, the engine's route never deleted.
  mac_.rows = FakeRouteTable::wifi_with_tunnel();
  ASSERT_EQ(sync({host_ip("203.0.113.7")}), "ok");
  std::erase(mac_.rows, Row{"203.0.113.7", "192.168.1.1", "UGHS", "en0"});
  mac_.rows.push_back(engine_row);
  mac_.calls.clear();
  EXPECT_EQ(sync({host_ip("203.0.113.7")}), "ok");
  EXPECT_TRUE(changes().empty());
  EXPECT_EQ(read_routing(kDirectIpsFile), "<missing>");
  EXPECT_EQ(error_of(remove_direct_host_routes()), "ok");
  EXPECT_EQ(mac_.rows.back(), engine_row);

  // A host route on the engine's TUN that is not the engine's own (another gateway) stays a conflict.
  mac_.rows = FakeRouteTable::wifi_with_tunnel();
  mac_.rows.push_back({"203.0.113.7", "198.18.0.9", "UGHS", "utun89"});
  mac_.calls.clear();
  EXPECT_TRUE(sync({host_ip("203.0.113.7")}).starts_with("Для 203.0.113.7 уже существует другой точечный маршрут"));
  EXPECT_TRUE(changes().empty());
  EXPECT_EQ(read_routing(kDirectIpsFile), "<missing>");
}

TEST_F(DirectHostRoutesTest, LeavesForeignRoutesAlone) {
  // Someone else's host route with other flags on a journaled address: forgotten, not deleted.
  mac_.rows.push_back({"203.0.113.7", "192.168.1.1", "UGHS", "en1"});
  write_routing(kDirectIpsFile, R"({"203.0.113.7":{"gateway":"192.168.1.1","interface":"en0"}})");
  EXPECT_EQ(sync({}), "ok");
  EXPECT_TRUE(changes().empty());
  EXPECT_EQ(read_routing(kDirectIpsFile), "<missing>");

  // Wanted again: that route already claims the address, so nothing is added.
  EXPECT_EQ(sync({host_ip("203.0.113.7")}), "ok");
  EXPECT_TRUE(changes().empty());
  mac_.rows.pop_back();

  // An identical route appears between the check and the add: the entry is withdrawn.
  struct Racing final : control::ToolRunner {
    FakeRouteTable& mac;
    explicit Racing(FakeRouteTable& m) : mac(m) {}
    Result<control::ToolOutput> run(std::string_view program, const std::vector<std::string>& args,
                                    std::chrono::seconds limit) override {
      if (program == tools::kRoute && args[1] == "add") mac.rows.push_back({args[3], args[4], "UGHS", "en0"});
      return mac.run(program, args, limit);
    }
  } racing(mac_);
  control::ScopedToolRunner installed(racing);
  EXPECT_EQ(sync({host_ip("203.0.113.7")}),
            "/sbin/route: route: writing to routing socket: File exists\n"
            "add host 203.0.113.7: gateway 192.168.1.1: File exists");
  EXPECT_EQ(read_routing(kDirectIpsFile), "{}");
  EXPECT_EQ(mac_.rows.back(), (Row{"203.0.113.7", "192.168.1.1", "UGHS", "en0"}));
}

// The kernel refuses the delete and route(8) still exits 0: the route is there, so its entry stays
// for the next pass to remove; forgotten, it would stay in the table for good.
TEST_F(DirectHostRoutesTest, ARefusedDeleteKeepsTheEntry) {
  ASSERT_EQ(sync({host_ip("203.0.113.7")}), "ok");
  const std::string journaled = read_routing(kDirectIpsFile);
  struct Refusing final : control::ToolRunner {
    FakeRouteTable& mac;
    explicit Refusing(FakeRouteTable& m) : mac(m) {}
    Result<control::ToolOutput> run(std::string_view program, const std::vector<std::string>& args,
                                    std::chrono::seconds limit) override {
      if (program == tools::kRoute && args[1] == "delete") return FakeRouteTable::refused(args, "Operation not permitted");
      return mac.run(program, args, limit);
    }
  } refusing(mac_);
  {
    control::ScopedToolRunner installed(refusing);
    EXPECT_EQ(sync({}),
              "/sbin/route: route: writing to routing socket: Operation not permitted\n"
              "delete host 203.0.113.7: gateway 192.168.1.1: Operation not permitted");
    EXPECT_EQ(read_routing(kDirectIpsFile), journaled);
  }
  EXPECT_EQ(sync({}), "ok");
  EXPECT_EQ(read_routing(kDirectIpsFile), "<missing>");
  EXPECT_EQ(mac_.rows, FakeRouteTable::wifi_with_tunnel());
}

TEST_F(DirectHostRoutesTest, SkipsAddressesAnotherVpnClaims) {
  mac_.rows.push_back({"10/8", "10.20.0.1", "UGSc", "utun5"});
  ASSERT_EQ(sync({host_ip("10.1.2.3"), host_ip("203.0.113.7")}), "ok");
  EXPECT_EQ(changes(), (std::vector<Args>{{"-n", "add", "-host", "203.0.113.7", "192.168.1.1"}}));

  // A VPN that takes the whole default route: nothing is wanted any more, our route goes.
  mac_.rows.push_back({"default", "10.20.0.1", "UGSc", "utun5"});
  ASSERT_EQ(sync({host_ip("10.1.2.3"), host_ip("203.0.113.7")}), "ok");
  EXPECT_EQ(changes().back(), (Args{"-n", "delete", "-host", "203.0.113.7", "192.168.1.1"}));
  EXPECT_EQ(read_routing(kDirectIpsFile), "<missing>");
}

TEST_F(DirectHostRoutesTest, ANewGatewayMovesTheRoute) {
  ASSERT_EQ(sync({host_ip("203.0.113.7")}), "ok");
  mac_.rows[1].gateway = "192.168.2.1";  // joined another network
  ASSERT_EQ(sync({host_ip("203.0.113.7")}, "192.168.2.1"), "ok");
  EXPECT_EQ(changes(), (std::vector<Args>{{"-n", "add", "-host", "203.0.113.7", "192.168.1.1"},
                                          {"-n", "delete", "-host", "203.0.113.7", "192.168.1.1"},
                                          {"-n", "add", "-host", "203.0.113.7", "192.168.2.1"}}));
  EXPECT_EQ(read_routing(kDirectIpsFile), R"({"203.0.113.7":{"gateway":"192.168.2.1","interface":"en0"}})");
}

TEST_F(DirectHostRoutesTest, ABadJournalStopsBeforeAnyChange) {
  EXPECT_EQ(sync({}), "ok");
  EXPECT_TRUE(mac_.calls.empty());  // nothing wanted, nothing journaled: no table read
  for (std::string_view bad : {R"({"203.0.113.7 ":{"gateway":"192.168.1.1","interface":"en0"}})",
                               R"({"0203.0.113.7":{"gateway":"192.168.1.1","interface":"en0"}})",
                               R"({"203.0.113.7":{"gateway":"192.168.1.1"}})", "[]", "not json"}) {
    write_routing(kDirectIpsFile, bad);
    EXPECT_NE(sync({host_ip("203.0.113.7")}), "ok") << bad;
    EXPECT_TRUE(mac_.route_changes().empty()) << bad;
    EXPECT_EQ(read_routing(kDirectIpsFile), bad);
  }
  std::filesystem::remove(routing(kDirectIpsFile));
  std::filesystem::create_symlink("/dev/zero", routing(kDirectIpsFile));
  EXPECT_NE(sync({host_ip("203.0.113.7")}), "ok");
  EXPECT_TRUE(mac_.route_changes().empty());
}

TEST_F(DirectHostRoutesTest, ScopedDefaultRoutesGoNewestFirst) {
  EXPECT_EQ(error_of(remove_scoped_default_routes()), "ok");  // no journal
  mac_.rows.push_back({"default", "192.168.1.1", "UGScI", "en0"});
  mac_.rows.push_back({"default", "192.168.7.1", "UGScI", "en7"});  // someone else's gateway now
  mac_.rows.push_back({"default", "192.168.2.1", "UGScI", "en1"});
  write_routing(kScopedRoutesFile, R"([{"gateway":"192.168.1.1","interface":"en0"},)"
                                   R"({"gateway":"192.168.9.1","interface":"en7"},)"
                                   R"({"gateway":"192.168.2.1","interface":"en1"}])");
  struct Failing final : control::ToolRunner {
    FakeRouteTable& mac;
    int deletes_left = 1;
    explicit Failing(FakeRouteTable& m) : mac(m) {}
    Result<control::ToolOutput> run(std::string_view program, const std::vector<std::string>& args,
                                    std::chrono::seconds limit) override {
      if (program == tools::kRoute && args[1] == "delete" && deletes_left-- == 0) {
        return FakeRouteTable::refused(args, "Operation not permitted");
      }
      return mac.run(program, args, limit);
    }
  } failing(mac_);
  {
    control::ScopedToolRunner installed(failing);
    EXPECT_NE(error_of(remove_scoped_default_routes()), "ok");
  }
  // The newest went, the foreign gateway was only forgotten, the failed one stays journaled.
  EXPECT_EQ(read_routing(kScopedRoutesFile), R"([{"gateway":"192.168.1.1","interface":"en0"}])");
  ASSERT_EQ(error_of(remove_scoped_default_routes()), "ok");
  EXPECT_EQ(read_routing(kScopedRoutesFile), "<missing>");
  EXPECT_EQ(changes(), (std::vector<Args>{{"-n", "delete", "-net", "default", "192.168.2.1", "-ifscope", "en1"},
                                          {"-n", "delete", "-net", "default", "192.168.1.1", "-ifscope", "en0"}}));
  EXPECT_EQ(mac_.rows.back(), (Row{"default", "192.168.7.1", "UGScI", "en7"}));
}

}  // namespace
}  // namespace brivel::domain_routing::service

namespace brivel::domain_routing::service {
namespace {

// The double refuses as macOS's route does (route.c: newroute() then exit(0); the same lines as the
// simulated route's): the tests above see the service judge the text, never an exit status.
TEST(FakeRouteTableDouble, RefusesWithRoutesTextAndExitZero) {
  FakeRouteTable mac;
  mac.rows = FakeRouteTable::wifi_with_tunnel();
  const auto run = [&](std::vector<std::string> args) {
    Result<control::ToolOutput> ran = mac.run(tools::kRoute, args, std::chrono::seconds(12));
    if (!ran) return ran.error().chain();
    return fmt::format("{}|{}|{}", WIFEXITED(ran->status) ? WEXITSTATUS(ran->status) : -1, ran->out, ran->err);
  };
  EXPECT_EQ(run({"-n", "add", "-host", "203.0.113.7", "192.168.1.1"}), "0|add host 203.0.113.7: gateway 192.168.1.1\n|");
  EXPECT_EQ(run({"-n", "add", "-host", "203.0.113.7", "192.168.1.1"}),
            "0|add host 203.0.113.7: gateway 192.168.1.1: File exists\n|route: writing to routing socket: File exists\n");
  EXPECT_EQ(run({"-n", "delete", "-host", "198.51.100.9", "192.168.1.1"}),
            "0|delete host 198.51.100.9: gateway 192.168.1.1: not in table\n|route: writing to routing socket: not in "
            "table\n");
}

}  // namespace
}  // namespace brivel::domain_routing::service
