/*
 * Checks the netstat, route, scutil and dscacheutil texts against literal strings, mostly whole
 * ones, so a single changed blank fails a test. The full netstat table is compared with a file
 * from the source tree instead, found through an environment variable. One further test covers
 * which route lookup_route picks. Each test builds its own values, so they can run in any order.
 */
#include "sim/formats.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "sim/routes.h"

namespace brivel::sim {
namespace {

// Reads relative to BRIVEL_SOURCE_DIR, or to the current directory when that is unset. A file that
// cannot be opened gives an empty string, so the failure shows up in the caller's comparison.
std::string read_source_file(const std::string& relative) {
  const char* source = std::getenv("BRIVEL_SOURCE_DIR");
  std::ifstream file(std::string(source ? source : ".") + "/" + relative, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

TEST(NetstatFormat, ShortensNetworksAsNetstatDoes) {
  const struct {
    std::string destination;
    std::string flags;
    std::string shown;
  } cases[] = {
      {"default", "UGScg", "default"},          {"0.0.0.0/0", "UGSc", "default"},
      {"10.0.0.0/8", "UCS", "10"},              {"127.0.0.0/8", "UCS", "127"},
      {"169.254.0.0/16", "UCS", "169.254"},     {"192.168.1.0/24", "UCS", "192.168.1"},
      {"0.0.0.0/1", "UGSc", "0/1"},             {"128.0.0.0/1", "UGSc", "128.0/1"},
      {"224.0.0.0/4", "UmCS", "224.0.0/4"},     {"198.19.0.0/16", "UGRS", "198.19.0/16"},
      {"10.8.0.0/16", "UGSc", "10.8/16"},       {"172.16.0.0/12", "UGSc", "172.16/12"},
      {"192.168.1.1/32", "UCS", "192.168.1.1/32"}, {"255.255.255.255/32", "UCS", "255.255.255.255/32"},
      {"10.1.2.3", "UGHS", "10.1.2.3"},         {"10.1.2.3/32", "UGS", "10.1.2.3/32"},
      {"10.20.30.0/24", "UGSc", "10.20.30/24"},    {"10.20.30.128/25", "UGSc", "10.20.30.128/25"},
  };
  for (const auto& c : cases) {
    // The gateway "x" is a filler, as the destination column does not use it. EXPECT lets the
    // remaining rows run after a failure, and the streamed destination tells which row failed.
    EXPECT_EQ(formats::netstat_destination(Route{c.destination, "x", c.flags, "en0", ""}), c.shown) << c.destination;
  }
}

TEST(NetstatFormat, PrintsTheCapturedTableByteForByte) {
  const std::vector<Route> routes = {
      {"default", "192.168.1.1", "UGScg", "en0", ""},
      {"default", "link#6", "UCSIg", "en0", "!"},
      {"0.0.0.0/1", "10.8.1.2", "UGSc", "utun4", ""},
      {"10.0.0.0/8", "link#6", "UCS", "en0", "!"},
      {"10.1.2.3", "192.168.1.1", "UGHS", "en0", ""},
      {"10.8.1.2", "10.8.1.2", "UH", "utun4", ""},
      {"127.0.0.0/8", "127.0.0.1", "UCS", "lo0", ""},
      {"127.0.0.1", "127.0.0.1", "UH", "lo0", ""},
      {"128.0.0.0/1", "10.8.1.2", "UGSc", "utun4", ""},
      {"169.254.0.0/16", "link#6", "UCS", "en0", "!"},
      {"192.168.1.0/24", "link#6", "UCS", "en0", "!"},
      {"192.168.1.1/32", "link#6", "UCS", "en0", "!"},
      {"192.168.1.1", "a4:2b:b0:1c:22:9", "UHLWIir", "en0", "1183"},
      {"192.168.1.23/32", "link#6", "UCS", "en0", "!"},
      {"198.19.0.0/16", "127.0.0.1", "UGRS", "lo0", ""},
      {"203.0.113.7", "192.168.1.1", "UGHS", "en0", ""},
      {"203.0.113.7/32", "192.168.1.1", "UGS", "en0", ""},
      {"224.0.0.0/4", "link#6", "UmCS", "en0", "!"},
      {"255.255.255.255/32", "link#6", "UCS", "en0", "!"},
  };
  EXPECT_EQ(formats::netstat_inet(routes), read_source_file("src/network/testdata/netstat_wifi_tunnel.txt"));
}

TEST(RouteGetFormat, PrintsDefaultForZeroAddressesAndGatewayOnlyForGatewayRoutes) {
  EXPECT_EQ(formats::route_get("1.1.1.1", Route{"0.0.0.0/1", "10.8.1.2", "UGSc", "utun4", ""}),
            "   route to: 1.1.1.1\n"
            "destination: default\n"
            "       mask: 128.0.0.0\n"
            "    gateway: 10.8.1.2\n"
            "  interface: utun4\n"
            "      flags: <UP,GATEWAY,DONE,STATIC,PRCLONING>\n"
            " recvpipe  sendpipe  ssthresh  rtt,msec    rttvar  hopcount      mtu     expire\n"
            "       0         0         0         0         0         0      1400         0  \n");
  const std::string host = formats::route_get("10.8.1.2", Route{"10.8.1.2", "10.8.1.2", "UH", "utun4", ""});
  // The searched text joins the destination, interface and flags lines directly, so a mask or
  // gateway line between them would fail it. The route does hold a gateway, but has no G flag.
  EXPECT_NE(host.find("destination: 10.8.1.2\n  interface: utun4\n      flags: <UP,HOST,DONE>\n"), std::string::npos) << host;
  // DONE has no letter in the input, yet stands at its own place between GATEWAY and STATIC.
  EXPECT_EQ(formats::route_flag_names("UGScIg"),
            (std::vector<std::string>{"UP", "GATEWAY", "DONE", "STATIC", "PRCLONING", "IFSCOPE", "GLOBAL"}));
}

TEST(RouteLookup, PicksTheLongestUnscopedPrefix) {
  World world;
  // The second default and the last route carry the flag I, which marks them as scoped to an
  // interface; the lookups below must pass them over.
  world.routes = {{"default", "192.168.1.1", "UGScg", "en0", ""},
                  {"default", "192.168.1.1", "UGScIg", "en0", ""},
                  {"0.0.0.0/1", "10.8.1.2", "UGSc", "utun4", ""},
                  {"128.0.0.0/1", "10.8.1.2", "UGSc", "utun4", ""},
                  {"203.0.113.10", "192.168.1.1", "UGHS", "en0", ""},
                  {"10.9.9.9", "10.8.1.2", "UGHSI", "utun9", ""}};
  // Compares addresses and not contents, so the result must point into world.routes itself;
  // changing that vector would make such pointers stale.
  EXPECT_EQ(lookup_route(world, "default"), &world.routes[0]);
  EXPECT_EQ(lookup_route(world, "1.1.1.1"), &world.routes[2]);
  EXPECT_EQ(lookup_route(world, "200.1.1.1"), &world.routes[3]);
  EXPECT_EQ(lookup_route(world, "203.0.113.10"), &world.routes[4]);
  EXPECT_EQ(lookup_route(world, "10.9.9.9"), &world.routes[2]);
  EXPECT_EQ(lookup_route(World{}, "1.1.1.1"), nullptr);
}

TEST(ScutilFormat, ListsServicesLikeScutil) {
  // Neither the subtype nor the enabled mark is set here, so the expected "com.cisco.anyconnect"
  // and "*" rest on the defaults of VpnService.
  VpnService cisco;
  cisco.id = "3C9A7E21-5D4B-4E8F-A1C6-0B2D8F7E9A35";
  cisco.name = "Corp VPN";
  cisco.status = "Connected";
  EXPECT_EQ(formats::nc_list({cisco}),
            "Available network connection services in the current set (*=enabled):\n"
            "* (Connected)      3C9A7E21-5D4B-4E8F-A1C6-0B2D8F7E9A35 VPN (com.cisco.anyconnect) \"Corp VPN\"                       "
            "[VPN:com.cisco.anyconnect]\n");
  // Only the extension's number tells this state from plain connecting, which would give NEStatus
  // 2 under the same first line.
  cisco.status = "Reasserting";
  const std::string status = formats::nc_status(cisco);
  EXPECT_TRUE(status.starts_with("Connecting\n")) << status;
  EXPECT_NE(status.find("  NEStatus : 4\n"), std::string::npos) << status;
}

// Layout as in macos-formats/scutil-nc-status-1.txt: the IPv4 entity names the gateway's address.
TEST(ScutilFormat, ConnectedStatusNamesTheServerAddress) {
  VpnService cisco;
  cisco.status = "Connected";
  cisco.interface = "utun4";
  cisco.addresses = {"10.20.0.5"};
  // The remote address is the configured URL and the server address the gateway's IP; different
  // values show that neither is printed in the other's place.
  cisco.remote_address = "https://vpn.corp.example";
  cisco.server_address = "198.51.100.7";
  cisco.connect_time = "787654321";
  EXPECT_EQ(formats::nc_status(cisco),
            "Connected\nExtended Status <dictionary> {\n"
            "  IPv4 : <dictionary> {\n    Addresses : <array> {\n      0 : 10.20.0.5\n    }\n"
            "    InterfaceName : utun4\n    RemoteAddress : https://vpn.corp.example\n    ServerAddress : 198.51.100.7\n  }\n"
            "  NEStatus : 3\n  Status : 2\n"
            "  VPN : <dictionary> {\n    ConnectTime : 787654321\n    RemoteAddress : https://vpn.corp.example\n  }\n}\n");
  // The server address is still set, so its absence from the output comes from the state and not
  // from an empty field.
  cisco.status = "Disconnected";
  EXPECT_EQ(formats::nc_status(cisco).find("ServerAddress"), std::string::npos);
}

TEST(DscacheutilFormat, PrintsOneBlockPerFamily) {
  // The IPv4 list comes first in HostAnswer but second in the output. The name is repeated for
  // each family, not for each address.
  EXPECT_EQ(formats::dscacheutil_host(HostAnswer{"intranet.corp.example", {"10.20.1.15", "10.20.1.16"}, {"fd00::15"}}),
            "name: intranet.corp.example\nipv6_address: fd00::15\n\n"
            "name: intranet.corp.example\nip_address: 10.20.1.15\nip_address: 10.20.1.16\n\n");
  // A name without addresses prints nothing at all, not even its name line.
  EXPECT_EQ(formats::dscacheutil_host(HostAnswer{"none.example", {}, {}}), "");
}

}  // namespace
}  // namespace brivel::sim
