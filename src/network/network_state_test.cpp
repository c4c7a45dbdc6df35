/*
 * Feeds the snapshot reader from a fake route program and an in-memory dynamic store, then
 * compares whole NetworkState values. The cases cover a full network, no network, and answers that
 * exist but must not count. Equality is tested separately on values built by hand, with neither
 * fake installed.
 */
#include "network/network_state.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "control/fake_tool_runner.h"
#include "network/dynamic_store.h"
#include "platform/memory_dynamic_store.h"
#include "platform/tools.h"

namespace brivel::network {
namespace {

using control::FakeToolRunner;

// Imitates the layout of the route program's answer. An empty gateway leaves its line out
// altogether, as for a route that goes straight into a tunnel.
std::string route_get(std::string_view destination, std::string_view gateway, std::string_view interface,
                      std::string_view flags) {
  std::string out = fmt::format("   route to: {0}\ndestination: {0}\n", destination);
  if (!gateway.empty()) out += fmt::format("    gateway: {}\n", gateway);
  return out + fmt::format("  interface: {}\n      flags: <{}>\n", interface, flags);
}

class NetworkStateTest : public ::testing::Test {
 protected:
  void route(std::string destination, std::string output) {
    tools_.reply(std::string(tools::kRoute), {"-n", "get", std::move(destination)}, FakeToolRunner::exited(0, std::move(output)));
  }
  // The exit status is 0 although the lookup failed, so the refusal can be recognised only from
  // the error text.
  void no_route(std::string destination) {
    tools_.reply(std::string(tools::kRoute), {"-n", "get", std::move(destination)},
                 FakeToolRunner::exited(0, "", "route: writing to routing socket: not in table\n"));
  }
  void store(std::string key, plist::Value value) { ASSERT_TRUE(set_store_value(key, value)); }

  FakeToolRunner tools_;
  control::ScopedToolRunner installed_{tools_};
  platform::MemoryDynamicStore memory_;
  // Each scoped installer follows the fake it refers to, since members are destroyed in reverse
  // order. The store() helper works only while this one is alive.
  platform::ScopedDynamicStore store_{memory_};
};

TEST_F(NetworkStateTest, ReadsAllFourParts) {
  // PrimaryInterface is extra data that must not show up in the snapshot.
  store("State:/Network/Global/IPv4", plist::Dictionary{{"PrimaryService", "WIFI-1"}, {"PrimaryInterface", "en0"}});
  store("State:/Network/Global/DNS", plist::Dictionary{{"ServerAddresses", plist::Array{"192.168.1.1", "8.8.8.8"}}});
  route("default", route_get("default", "192.168.1.1", "en0", "UP,GATEWAY,DONE,STATIC,PRCLONING,GLOBAL"));
  route("1.1.1.1", route_get("0.0.0.0", "", "utun4", "UP,DONE,STATIC"));
  const NetworkState state = read_network_state();
  EXPECT_EQ(state, (NetworkState{"WIFI-1", RouteSummary{"en0", "192.168.1.1"}, RouteSummary{"utun4", std::nullopt},
                                 std::vector<std::string>{"192.168.1.1", "8.8.8.8"}}));
  EXPECT_EQ(format_route_lines(state), "default — en0, шлюз 192.168.1.1\n1.1.1.1 — utun4, шлюз не указан");
}

TEST_F(NetworkStateTest, WithoutNetworkOnlyTheDnsListIsPresentAndEmpty) {
  no_route("default");
  no_route("1.1.1.1");
  const NetworkState state = read_network_state();
  // The store answers but holds no DNS key, hence a present, empty list beside three absent parts.
  EXPECT_EQ(state, (NetworkState{std::nullopt, std::nullopt, std::nullopt, std::vector<std::string>{}}));
  EXPECT_EQ(format_route_lines(state), "default — маршрут не подтверждён\n1.1.1.1 — маршрут не подтверждён");

  memory_.fail_reads = true;
  // The same empty store with reads failing turns the empty list into an absent one.
  EXPECT_EQ(read_network_state().dns_servers, std::nullopt);
}

TEST_F(NetworkStateTest, DownRoutesAndNonDictionaryValuesCountAsAbsent) {
  // An array has no PrimaryService field to find, so the service is absent even though the key
  // exists.
  store("State:/Network/Global/IPv4", plist::Array{"WIFI-1"});
  // This route has a gateway and an interface but lacks UP; the next one is UP but carries REJECT.
  // Either is enough to drop the route.
  route("default", route_get("default", "192.168.1.1", "en0", "GATEWAY,DONE,STATIC"));
  route("1.1.1.1", route_get("1.1.1.1", "127.0.0.1", "lo0", "UP,GATEWAY,HOST,REJECT"));
  const NetworkState state = read_network_state();
  EXPECT_EQ(state.primary_service, std::nullopt);
  EXPECT_EQ(state.default_route, std::nullopt);
  EXPECT_EQ(state.public_route, std::nullopt);
}

TEST(NetworkStateEqual, ComparesEveryFieldInOrder) {
  const NetworkState base{"WIFI-1", RouteSummary{"en0", "192.168.1.1"}, std::nullopt, std::vector<std::string>{"a", "b"}};
  NetworkState reordered = clone_network_state(base);
  EXPECT_TRUE(network_state_equal(base, reordered));
  // The same servers in another order count as a change, because the lists are compared element by
  // element.
  reordered.dns_servers = std::vector<std::string>{"b", "a"};
  EXPECT_FALSE(network_state_equal(base, reordered));
  NetworkState other_service = base;
  other_service.primary_service = "ETH-2";
  EXPECT_FALSE(network_state_equal(base, other_service));
  NetworkState no_gateway = base;
  // Only the gateway inside the route is cleared, which shows that comparison reaches into the
  // nested summary.
  no_gateway.default_route->gateway.reset();
  EXPECT_FALSE(network_state_equal(base, no_gateway));
}

}  // namespace
}  // namespace brivel::network
