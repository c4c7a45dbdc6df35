/*
 * Runs the guard route's calls against an in-memory route table and a routing folder in a
 * simulated root. The cases look at the returned error text, the route changes issued and the
 * marker left on disk. Two tests install a tool runner of their own, one to change the table in
 * the middle of a call, the other to feed chosen table text and make route fail.
 */
#include "domain_routing/service/virtual_guard.h"

#include "domain_routing/service/routing_test_mac.h"

namespace brivel::domain_routing::service {
namespace {

using Row = FakeRouteTable::Row;

class VirtualGuardTest : public RoutingTestMac {
 protected:
  VirtualGuardTest() { mac_.rows = FakeRouteTable::wifi_with_tunnel(); }
  const Row own_{"198.19", "127.0.0.1", "UGRSc", "lo0"};
};

TEST_F(VirtualGuardTest, AddsJournalsAndRemovesItsOwnRoute) {
  ASSERT_EQ(error_of(set_virtual_guard_route(true)), "ok");
  EXPECT_EQ(read_routing(kVirtualGuardFile), "true");
  EXPECT_EQ(mode_of(routing(kVirtualGuardFile)), 0600u);
  EXPECT_EQ(mac_.rows.back(), own_);
  EXPECT_EQ(*read_virtual_guard_state(), GuardState::Own);

  mac_.calls.clear();  // a second call with the route in place changes nothing
  ASSERT_EQ(error_of(set_virtual_guard_route(true)), "ok");
  EXPECT_TRUE(mac_.route_changes().empty());

  ASSERT_EQ(error_of(set_virtual_guard_route(false)), "ok");
  EXPECT_EQ(read_routing(kVirtualGuardFile), "<missing>");
  // Equality with the starting rows shows that the delete took out the guard row and nothing else.
  EXPECT_EQ(mac_.rows, FakeRouteTable::wifi_with_tunnel());
  ASSERT_EQ(mac_.route_changes().size(), 1u);
  EXPECT_EQ(mac_.route_changes()[0].args,
            (std::vector<std::string>{"-n", "delete", "-net", "198.19.0.0/16", "127.0.0.1", "-reject"}));

  mac_.calls.clear();  // not wanted, no marker: not even the table is read
  ASSERT_EQ(error_of(set_virtual_guard_route(false)), "ok");
  EXPECT_TRUE(mac_.calls.empty());
}

// Every case must end in the same conflict error, issue no route change and leave the marker as it
// was. With the own shape twice, the first row reads as Own and the second turns the state to
// Foreign, so even a marker does not permit the delete. UGRc lacks the S flag, so that row is
// Foreign from the start.
TEST_F(VirtualGuardTest, NeverTouchesARouteItCannotProveItsOwn) {
  const std::string foreign = "Диапазон виртуальных адресов занят другим маршрутом. Проверьте конфликт 198.19.0.0/16";
  const struct {
    const char* name;
    std::vector<Row> range_rows;
    bool marker;
    bool wanted;
  } cases[] = {
      {"another gateway, wanted", {{"198.19", "10.0.0.1", "UGSc", "en0"}}, false, true},
      {"another gateway, marker, not wanted", {{"198.19", "10.0.0.1", "UGSc", "en0"}}, true, false},
      {"own shape without marker, not wanted", {own_}, false, true},
      {"own shape twice", {own_, own_}, true, false},
      {"without the static flag", {{"198.19", "127.0.0.1", "UGRc", "lo0"}}, true, true},
  };
  for (const auto& c : cases) {
    mac_.rows = FakeRouteTable::wifi_with_tunnel();
    mac_.rows.insert(mac_.rows.end(), c.range_rows.begin(), c.range_rows.end());
    if (c.marker) write_routing(kVirtualGuardFile, "true");
    mac_.calls.clear();
    EXPECT_EQ(error_of(set_virtual_guard_route(c.wanted)), foreign) << c.name;
    EXPECT_TRUE(mac_.route_changes().empty()) << c.name;
    EXPECT_EQ(read_routing(kVirtualGuardFile), c.marker ? "true" : "<missing>") << c.name;
    // The cases share one folder, so a marker planted for one must not reach the next.
    std::filesystem::remove(routing(kVirtualGuardFile));
  }
  // A foreign row that is interface-scoped does not occupy the range.
  mac_.rows = FakeRouteTable::wifi_with_tunnel();
  mac_.rows.push_back({"198.19", "10.0.0.1", "UGScI", "en0"});
  EXPECT_EQ(*read_virtual_guard_state(), GuardState::Absent);
}

TEST_F(VirtualGuardTest, AnAddThatFindsTheRouteWithdrawsTheFreshMarker) {
  // Another program adds the same route between the table read and the add.
  struct Racing final : control::ToolRunner {
    FakeRouteTable& mac;
    explicit Racing(FakeRouteTable& m) : mac(m) {}
    Result<control::ToolOutput> run(std::string_view program, const std::vector<std::string>& args,
                                    std::chrono::seconds limit) override {
      // The first table read has reported Absent and the marker is written by now; the planted row
      // makes the add report an existing route.
      if (program == tools::kRoute && args[1] == "add") mac.rows.push_back({"198.19", "127.0.0.1", "UGRSc", "lo0"});
      return mac.run(program, args, limit);
    }
  } racing(mac_);
  control::ScopedToolRunner installed(racing);
  EXPECT_EQ(error_of(set_virtual_guard_route(true)), "Защитный маршрут уже создан другой программой");
  EXPECT_EQ(read_routing(kVirtualGuardFile), "<missing>");
  // One row more than at the start: the other program's route stays, though its shape equals the
  // guard's.
  EXPECT_EQ(mac_.rows.size(), FakeRouteTable::wifi_with_tunnel().size() + 1);
}

TEST_F(VirtualGuardTest, ReportsAnUnreadableTableAndAFailedRoute) {
  mac_.rows.push_back({"198.19", "127.0.0.1", "UGRSc", "lo0"});
  write_routing(kVirtualGuardFile, "true");
  struct Broken final : control::ToolRunner {
    std::string table;
    Result<control::ToolOutput> run(std::string_view program, const std::vector<std::string>& args,
                                    std::chrono::seconds) override {
      if (program == tools::kNetstat) return control::FakeToolRunner::exited(0, table);
      return FakeRouteTable::refused(args, "Operation not permitted");
    }
  } broken;
  control::ScopedToolRunner installed(broken);
  // A title without the column header counts as unreadable, not as an empty table.
  broken.table = "Internet:\n";
  EXPECT_EQ(error_of(set_virtual_guard_route(false)), "Не удалось прочитать таблицу IPv4-маршрутов");
  // With the own row visible and the marker present, the call gets as far as the delete, which
  // this runner refuses.
  broken.table = mac_.table();
  EXPECT_EQ(error_of(set_virtual_guard_route(false)),
            "/sbin/route: route: writing to routing socket: Operation not permitted\n"
            "delete net 198.19.0.0: gateway 127.0.0.1: Operation not permitted");
  EXPECT_EQ(read_routing(kVirtualGuardFile), "true");  // the route is still there, so is its journal
}

}  // namespace
}  // namespace brivel::domain_routing::service
