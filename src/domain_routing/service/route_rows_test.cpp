/*
 * Checks how destinations are read and which addresses a route table takes away. The first two
 * tests loop over case tables, the second feeding one route at a time through FakeRouteTable,
 * while the last writes its table text by hand to control the header and the damaged lines.
 */
#include "domain_routing/service/route_rows.h"

#include <gtest/gtest.h>

#include "domain_routing/service/fake_route_table.h"

namespace brivel::domain_routing::service {
namespace {

using settings::Ipv4Address;

// The parse result is dereferenced unchecked, so this is only for literals known to be valid
// addresses.
Ipv4Address ip(std::string_view text) { return *Ipv4Address::parse(text); }

TEST(ParseRouteDestination, ReadsNetstatsShortForms) {
  const struct {
    std::string_view destination;
    std::string_view network;  // address/prefix, or the error
  } cases[] = {
      {"10", "10.0.0.0/8"},          {"169.254", "169.254.0.0/16"},  {"192.168.1", "192.168.1.0/24"},
      {"192.168.1.5", "192.168.1.5/32"}, {"224.0.0/4", "224.0.0.0/4"}, {"198.19/16", "198.19.0.0/16"},
      {"0/1", "0.0.0.0/1"},          {"128.0/1", "128.0.0.0/1"},     {"10.9/", "10.9.0.0/16"},
      {"10.1.2.3/0", "0.0.0.0/0"},   {"1.2.3.4.5", "Неизвестный IPv4-маршрут"},
      {"10/33", "Некорректный префикс IPv4"}, {"10.256", "Октет «256» не является числом от 0 до 255"},
      {"10..1", "Октет «» не является числом от 0 до 255"}, {"fe80::1", "Октет «fe80::1» не является числом от 0 до 255"},
      {"10/x", "Префикс «x» не является числом от 0 до 4294967295"},
  };
  for (const auto& c : cases) {
    Result<Ipv4Network> network = parse_route_destination(c.destination);
    const std::string got = network ? fmt::format("{}/{}", Ipv4Address(network->address).text(), network->prefix)
                                    : network.error().display();
    EXPECT_EQ(got, c.network) << c.destination;
  }
}

TEST(ParseIpv4Routes, KeepsOnlyAddressesNoOtherInterfaceClaims) {
  FakeRouteTable mac;
  // Builds a new set on each call because parse_ipv4_routes changes the one it is given. It also
  // serves as the expected result where a route must claim nothing.
  const auto wanted = [] { return std::set<Ipv4Address>{ip("10.1.2.3"), ip("8.8.8.8")}; };
  const struct {
    const char* name;
    FakeRouteTable::Row row;
    std::optional<std::string_view> ignored;
    std::set<Ipv4Address> left;
  } cases[] = {
      {"corporate network on a VPN", {"10/8", "10.20.0.1", "UGSc", "utun5"}, std::nullopt, {ip("8.8.8.8")}},
      {"the same on the ignored tunnel", {"10/8", "10.20.0.1", "UGSc", "utun5"}, "utun5", wanted()},
      {"the same on the engine's TUN", {"10/8", "198.18.0.1", "UGSc", "utun89"}, std::nullopt, wanted()},
      {"an unscoped VPN default", {"default", "10.20.0.1", "UGSc", "utun5"}, std::nullopt, {}},
      {"a scoped VPN default", {"default", "10.20.0.1", "UGScI", "utun5"}, std::nullopt, wanted()},
      {"a Wi-Fi default", {"default", "192.168.1.1", "UGScg", "en0"}, std::nullopt, wanted()},
      {"a host route", {"8.8.8.8/32", "192.168.1.1", "UGHS", "en0"}, std::nullopt, {ip("10.1.2.3")}},
  };
  for (const auto& c : cases) {
    // Replaces the rows of the case before, so each result comes from one route alone.
    mac.rows = {c.row};
    std::set<Ipv4Address> addresses = wanted();
    ASSERT_TRUE(parse_ipv4_routes(addresses, mac.table(), c.ignored)) << c.name;
    EXPECT_EQ(addresses, c.left) << c.name;
  }
}

TEST(ParseIpv4Routes, NeedsTheHeaderAndReadableDestinations) {
  std::set<Ipv4Address> addresses{ip("10.1.2.3")};
  EXPECT_EQ(parse_ipv4_routes(addresses, "Routing tables\n\nInternet:\n10/8 10.0.0.1 UGSc utun5\n", std::nullopt)
                .error()
                .display(),
            "Не удалось проверить IPv4-маршруты");
  // A repeated header, short lines and CRLF ends are read past; a bad destination ends the read.
  const std::string table =
      "Destination        Gateway            Flags               Netif Expire\r\n"
      "Destination        Gateway            Flags               Netif Expire\r\n"
      "garbage\r\n"
      "10/8               10.20.0.1          UGSc                utun5\r\n";
  // The 10/8 row comes after the repeated header and the short line, so the set can only become
  // empty if reading went on past both.
  ASSERT_TRUE(parse_ipv4_routes(addresses, table, std::nullopt));
  EXPECT_TRUE(addresses.empty());
  addresses = {ip("10.1.2.3")};
  // The added row has four columns, so it is not dropped as too short, and its five octets make
  // the destination unreadable.
  EXPECT_FALSE(parse_ipv4_routes(addresses, table + "1.2.3.4.5 10.0.0.1 UGSc en0\n", std::nullopt));
}

}  // namespace
}  // namespace brivel::domain_routing::service
