/*
 * Checks the route parsers, the decisions built on them and the handling of the tools' output. The
 * parser tests feed literal text or a captured netstat table straight to the functions. Tests that
 * would start a tool install a FakeToolRunner first and register a reply for the exact program and
 * arguments. Expected error texts are compared in full, so a change of wording in the sources has
 * to be made here too.
 */
#include "network/route.h"

#include <gtest/gtest.h>

#include "control/fake_tool_runner.h"
#include "network/testdata_path.h"
#include "network/text_lines.h"
#include "platform/tools.h"

namespace brivel::network {
namespace {

using control::FakeToolRunner;
using Flags = std::vector<std::string>;

// Ends in a single LF, which the CRLF test cuts off to put its own line ending there.
constexpr std::string_view kHeader = "Destination        Gateway            Flags               Netif Expire\n";

// Puts the title lines before the header, so each table built here also shows that the scan skips
// what precedes the header.
std::string table(std::string_view rows) { return "Routing tables\n\nInternet:\n" + std::string(kHeader) + std::string(rows); }

// Builds the text of "route get". An empty gateway leaves its line out altogether, which is how a
// route without a gateway is expressed. The two metric lines at the end have no colon, so
// find_field_value passes over them.
std::string route_get_output(std::string_view destination, std::string_view gateway, std::string_view interface,
                             std::string_view flags) {
  std::string out = "   route to: " + std::string(destination) + "\ndestination: " + std::string(destination) +
                    "\n       mask: default\n";
  if (!gateway.empty()) out += "    gateway: " + std::string(gateway) + "\n";
  out += "  interface: " + std::string(interface) + "\n      flags: <" + std::string(flags) + ">\n";
  out += " recvpipe  sendpipe  ssthresh  rtt,msec    rttvar  hopcount      mtu     expire\n";
  out += "       0         0         0         0         0         0      1500         0 \n";
  return out;
}

TEST(FindFieldValue, MatchesTheTrimmedKeyExactly) {
  // The lines cover a CR before the LF, a line without a colon, an empty value and a value with a
  // colon of its own.
  const std::string text = "   route to: default\n    gateway: 192.168.1.1\r\nnocolon\n  empty:\n a : b : c\n";
  EXPECT_EQ(find_field_value(text, "gateway"), "192.168.1.1");
  EXPECT_EQ(find_field_value(text, "Gateway"), std::nullopt);
  // A key with nothing after its colon is found and empty, which differs from the nullopt of an
  // absent key.
  EXPECT_EQ(find_field_value(text, "empty"), "");
  // Only the first colon separates key from value, so the second one stays in the value.
  EXPECT_EQ(find_field_value(text, "a"), "b : c");
  EXPECT_EQ(find_field_value(text, "nocolon"), std::nullopt);
  EXPECT_EQ(find_field_value("", "a"), std::nullopt);
}

TEST(ParseRouteGet, ReadsFieldsAndFlagsInOrder) {
  Result<RouteInfo> route = parse_route_get(route_get_output("default", "192.168.1.1", "en0", "UP,GATEWAY,DONE,STATIC,PRCLONING,GLOBAL"));
  ASSERT_TRUE(route);
  // The flags must keep the tool's order, since RouteInfo is compared as a whole.
  EXPECT_EQ(*route, (RouteInfo{"default", "en0", {"UP", "GATEWAY", "DONE", "STATIC", "PRCLONING", "GLOBAL"}, "192.168.1.1"}));

  // A tunnel route without a gateway still parses, and the doubled comma leaves an empty flag
  // between the two names.
  Result<RouteInfo> no_gateway = parse_route_get("destination: default\ninterface: utun4\nflags: <UP,,STATIC>\n");
  ASSERT_TRUE(no_gateway);
  EXPECT_EQ(no_gateway->gateway, std::nullopt);
  EXPECT_EQ(no_gateway->flags, (Flags{"UP", "", "STATIC"}));
  // Without a flags line the splitter is not called, so the list is truly empty and holds no empty
  // string.
  EXPECT_EQ(parse_route_get("destination: default\ninterface: en0\n")->flags, Flags{});

  // The destination is looked for first, then the interface; each input lacks just one of the two.
  EXPECT_EQ(parse_route_get("interface: en0\n").error().display(), "Не найден адрес маршрута");
  EXPECT_EQ(parse_route_get("destination: default\n").error().display(), "Не найден интерфейс маршрута");
}

TEST(FindRouteInTable, ReadsRowsOfACapturedTable) {
  const std::string captured = read_testdata("netstat_wifi_tunnel.txt");
  // read_testdata gives an empty string when the file cannot be opened, so a wrong
  // BRIVEL_SOURCE_DIR stops the test here and not with a misleading table error.
  ASSERT_FALSE(captured.empty());
  const struct {
    std::string destination;
    std::optional<std::string> interface;
    std::optional<RouteInfo> expected;
  } cases[] = {
      {"default", std::nullopt, RouteInfo{"default", "en0", {"GATEWAY", "STATIC"}, "192.168.1.1"}},
      {"default", "en0", RouteInfo{"default", "en0", {"IFSCOPE", "STATIC"}, "link#6"}},
      {"default", "utun4", std::nullopt},
      {"0/1", std::nullopt, RouteInfo{"0/1", "utun4", {"GATEWAY", "STATIC"}, "10.8.1.2"}},
      {"10.1.2.3", std::nullopt, RouteInfo{"10.1.2.3", "en0", {"GATEWAY", "HOST", "STATIC"}, "192.168.1.1"}},
      {"192.168.1.1", std::nullopt, RouteInfo{"192.168.1.1", "en0", {"STATIC"}, "link#6"}},
      {"192.168.1.1", "en0", RouteInfo{"192.168.1.1", "en0", {"IFSCOPE", "HOST", "WASCLONED", "LLINFO"}, "a4:2b:b0:1c:22:9"}},
      {"198.19.0/16", std::nullopt, RouteInfo{"198.19.0/16", "lo0", {"GATEWAY", "STATIC", "REJECT"}, "127.0.0.1"}},
      {"203.0.113.7", std::nullopt, RouteInfo{"203.0.113.7", "en0", {"GATEWAY", "HOST", "STATIC"}, "192.168.1.1"}},
      {"8.8.8.8", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // The optional string converts to an optional view into the case, which outlives the call.
    Result<std::optional<RouteInfo>> found = find_route_in_table(captured, c.destination, c.interface);
    ASSERT_TRUE(found) << c.destination << ": " << found.error().chain();
    EXPECT_EQ(*found, c.expected) << c.destination << " on " << c.interface.value_or("any");
  }
}

TEST(FindRouteInTable, ReportsBadTablesWithTheirMessages) {
  const struct {
    std::string table;
    std::string destination;
    std::string message;
  } cases[] = {
      {"Routing tables\n\nInternet:\n", "default", "Не удалось прочитать таблицу маршрутов; журнал сохранён"},
      {"", "default", "Не удалось прочитать таблицу маршрутов; журнал сохранён"},
      {"Destination Gateway Flags\ndefault 1.1.1.1 UGS en0\n", "default",
       "Не удалось прочитать таблицу маршрутов; журнал сохранён"},
      {table("default            192.168.1.1        UGSc\n"), "default", "Не удалось прочитать маршрут default; журнал сохранён"},
      {table("default 192.168.1.1 UGSc en0\ndefault 10.8.1.2 UGSc utun4\n"), "default",
       "Не удалось однозначно определить маршрут default; журнал сохранён"},
      {table("10.1.2.3 192.168.1.1 GHS en0\n"), "10.1.2.3", "Маршрут 10.1.2.3 не активен; журнал сохранён"},
      {table("10.1.2.3 192.168.1.1 UGHS en0\n10.1.2.3/32 192.168.1.9 UGS en0\n"), "10.1.2.3",
       "Маршруты к 10.1.2.3 различаются; журнал сохранён"},
      {table("10.1.2.3 192.168.1.1 UGHS en0\n10.1.2.3/32 192.168.1.1 UGSc en1\n"), "10.1.2.3",
       "Маршруты к 10.1.2.3 различаются; журнал сохранён"},
  };
  for (const auto& c : cases) {
    Result<std::optional<RouteInfo>> found = find_route_in_table(c.table, c.destination, std::nullopt);
    ASSERT_FALSE(found) << c.table;
    // The chain equals the bare message, so the table reader must not wrap its errors in further
    // context.
    EXPECT_EQ(found.error().chain(), c.message) << c.table;
  }
}

TEST(FindRouteInTable, ToleratesCrlfBlankLinesAndTruncation) {
  // The header loses its LF so that CRLF can follow it. The text ends in the middle of a row, with
  // one column and no line ending.
  const std::string crlf = "Routing tables\r\n\r\nInternet:\r\n" + std::string(kHeader.substr(0, kHeader.size() - 1)) +
                           "\r\ndefault 192.168.1.1 UGScg en0 \r\n\r\n10.1.2.3";
  Result<std::optional<RouteInfo>> found = find_route_in_table(crlf, "default", std::nullopt);
  ASSERT_TRUE(found);
  // The row has a space before its CRLF, which must not disturb the interface column.
  EXPECT_EQ((*found)->interface, "en0");
  // The last row was cut after its first column: only a lookup of that row notices.
  EXPECT_EQ(find_route_in_table(crlf, "10.1.2.3", std::nullopt).error().display(),
            "Не удалось прочитать маршрут 10.1.2.3; журнал сохранён");
  // A not-UP row that is never asked for does not matter; one that is asked for after a good one is a duplicate.
  EXPECT_TRUE(find_route_in_table(table("default 1.1.1.1 UGS en0\n10.0.0.9 1.1.1.1 GHS en0\n"), "default", std::nullopt));
}

TEST(RouteFlags, UsableMeansUpAndNotLocalBlackholeOrReject) {
  EXPECT_TRUE(route_flags_usable({"UP", "GATEWAY"}));
  EXPECT_FALSE(route_flags_usable({"GATEWAY"}));
  EXPECT_FALSE(route_flags_usable({"UP", "REJECT"}));
  EXPECT_FALSE(route_flags_usable({"UP", "LOCAL"}));
  EXPECT_FALSE(route_flags_usable({"UP", "BLACKHOLE"}));
  // Flag names are compared with case, so a lower-case "up" does not count.
  EXPECT_FALSE(route_flags_usable({"up"}));
  // The route is present but lacks UP, so the filter must empty it.
  EXPECT_EQ(keep_usable_route(RouteInfo{"default", "en0", {"GATEWAY"}, std::nullopt}), std::nullopt);
}

TEST(CheckExistingHostRoute, PinsKeepsOrRefuses) {
  const std::string address = "203.0.113.7";
  // Takes the arguments in the order the cases read best and puts them into RouteInfo's own order:
  // destination, interface, flags, gateway.
  auto route = [&](std::string destination, Flags flags, std::optional<std::string> gateway, std::string interface) {
    return RouteInfo{std::move(destination), std::move(interface), std::move(flags), std::move(gateway)};
  };
  // A cloned host entry counts as a cache, so it is pinned although its destination equals the
  // address and it has no gateway.
  EXPECT_EQ(check_existing_host_route(route(address, {"UP", "HOST", "WASCLONED"}, std::nullopt, "en0"), address, "192.168.1.1", "en0"),
            HostRouteDecision::Pin);
  // The answer came from the default route, so the address has no entry of its own yet.
  EXPECT_EQ(check_existing_host_route(route("default", {"UP", "GATEWAY"}, "10.8.1.2", "utun4"), address, "192.168.1.1", "en0"),
            HostRouteDecision::Pin);
  EXPECT_EQ(check_existing_host_route(route(address, {"UP", "GATEWAY", "HOST", "STATIC"}, "192.168.1.1", "en0"), address,
                                      "192.168.1.1", "en0"),
            HostRouteDecision::Keep);
  // Only the gateway differs, .9 against .1, and that is enough to refuse; the message names the
  // interface found and the pair expected.
  Result<HostRouteDecision> other = check_existing_host_route(
      route(address, {"UP", "GATEWAY", "HOST", "STATIC"}, "192.168.1.9", "en0"), address, "192.168.1.1", "en0");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().display(),
            "Для 203.0.113.7 уже существует другой точечный маршрут. Он не изменён. Маршрут ведёт через en0; "
            "ожидается en0 и шлюз 192.168.1.1");
  // STATIC cancels the cache exception for WASCLONED, so the entry is compared like a set route,
  // and its gateway "x" does not match.
  EXPECT_FALSE(check_existing_host_route(route(address, {"UP", "HOST", "WASCLONED", "STATIC"}, "x", "en0"), address, "192.168.1.1", "en0"));
  // The destination differs, which alone would mean Pin; the refusal shows that REJECT is judged
  // first.
  EXPECT_EQ(check_existing_host_route(route("default", {"UP", "REJECT"}, "x", "en0"), address, "192.168.1.1", "en0").error().display(),
            "Маршрут к 203.0.113.7 блокирует соединение");
}

TEST(PhysicalRoute, NeedsBothRoutesUsableOnTheInterfaceWithOneIpv4Gateway) {
  const RouteInfo wifi{"default", "en0", {"UP", "GATEWAY"}, "192.168.1.1"};
  // Starts as a copy, so both routes share interface, flags and gateway, and each case below
  // changes one thing.
  RouteInfo resolver = wifi;
  resolver.destination = "1.1.1.1";
  EXPECT_EQ(physical_route("en0", Medium::Wifi, wifi, resolver),
            (PhysicalRoute{"en0", *parse_ipv4("192.168.1.1"), Medium::Wifi}));
  // Both routes agree with each other but run over en0, not the interface asked about.
  EXPECT_EQ(physical_route("en1", Medium::Wifi, wifi, resolver), std::nullopt);
  RouteInfo other = resolver;
  other.gateway = "192.168.1.2";
  EXPECT_EQ(physical_route("en0", Medium::Wifi, wifi, other), std::nullopt);
  RouteInfo link = wifi;
  // The link route is passed for both arguments, so the gateways are equal and only the IPv4 parse
  // can turn it down.
  link.gateway = "link#6";
  EXPECT_EQ(physical_route("en0", Medium::Ethernet, link, link), std::nullopt);
  RouteInfo down = resolver;
  // One unusable route is enough, here the resolver's, while the default route stays good.
  down.flags = {"GATEWAY"};
  EXPECT_EQ(physical_route("en0", Medium::Wifi, wifi, down), std::nullopt);
}

// installed_ is built from tools_, so tools_ must be declared first: members are constructed in
// this order and destroyed in reverse, which keeps the fake alive as long as it is installed.
class RouteLookupTest : public ::testing::Test {
 protected:
  FakeToolRunner tools_;
  control::ScopedToolRunner installed_{tools_};
};

TEST_F(RouteLookupTest, RouteToPrefersTheTableRowAndFallsBackToRouteGet) {
  tools_.reply(std::string(tools::kNetstat), {"-rn", "-f", "inet"}, FakeToolRunner::exited(0, read_testdata("netstat_wifi_tunnel.txt")));
  tools_.reply(std::string(tools::kRoute), {"-n", "get", "8.8.8.8"},
               FakeToolRunner::exited(0, route_get_output("0.0.0.0", "10.8.1.2", "utun4", "UP,GATEWAY,DONE,STATIC,PRCLONING")));
  Result<RouteInfo> row = route_to("10.1.2.3");
  ASSERT_TRUE(row);
  // The missing UP shows that this answer came from the table row.
  EXPECT_EQ(row->flags, (Flags{"GATEWAY", "HOST", "STATIC"}));
  Result<RouteInfo> fallback = route_to("8.8.8.8");
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->interface, "utun4");
  // Two lookups but one call of route: the first was answered by the table alone.
  EXPECT_EQ(tools_.calls_to(tools::kRoute).size(), 1u);
}

TEST_F(RouteLookupTest, DefaultGatewayNeedsAnIpv4GatewayOnEn) {
  const struct {
    std::string output;
    std::string chain;
  } cases[] = {
      {route_get_output("default", "192.168.1.1", "en0", "UP,GATEWAY,DONE,STATIC"), ""},
      {route_get_output("default", "10.8.1.2", "utun4", "UP,GATEWAY"),
       "Маршрут по умолчанию не ведёт в Wi-Fi/Ethernet. Сначала подключите обычную сеть"},
      {route_get_output("default", "", "en0", "UP"), "Не найден шлюз сети"},
      {route_get_output("default", "a4:2b:b0:1c:22:9", "en0", "UP"), "Шлюз не является IPv4-адресом: invalid IPv4 address syntax"},
      {route_get_output("default", "192.168.001.1", "en0", "UP"), "Шлюз не является IPv4-адресом: invalid IPv4 address syntax"},
      {"interface: en0\n", "Не найден шлюз Wi-Fi/Ethernet. Подключитесь к обычной сети и повторите режим: Не найден адрес маршрута"},
  };
  for (const auto& c : cases) {
    // Each case answers the same command with other text, so each gets its own fake.
    FakeToolRunner runner;
    control::ScopedToolRunner scoped(runner);
    runner.reply(std::string(tools::kRoute), {"-n", "get", "default"}, FakeToolRunner::exited(0, c.output));
    Result<DefaultGateway> gateway = default_gateway();
    if (c.chain.empty()) {
      ASSERT_TRUE(gateway) << gateway.error().chain();
      EXPECT_EQ(*gateway, (DefaultGateway{"192.168.1.1", "en0", *parse_ipv4("192.168.1.1")}));
    } else {
      ASSERT_FALSE(gateway) << c.output;
      EXPECT_EQ(gateway.error().chain(), c.chain);
    }
  }
}

TEST_F(RouteLookupTest, RouteSummaryIsAbsentOnFailureOrUnusableFlags) {
  // UP without a gateway is still usable, so the summary exists and its gateway is empty.
  tools_.reply(std::string(tools::kRoute), {"-n", "get", "default"},
               FakeToolRunner::exited(0, route_get_output("default", "", "utun4", "UP,DONE,STATIC")));
  // The exit status is 0 here; the text on stderr alone makes run_route fail, and the summary
  // turns that into nullopt.
  tools_.reply(std::string(tools::kRoute), {"-n", "get", "1.1.1.1"},
               FakeToolRunner::exited(0, "", "route: writing to routing socket: not in table\n"));
  EXPECT_EQ(route_summary("default"), (RouteSummary{"utun4", std::nullopt}));
  EXPECT_EQ(route_summary("1.1.1.1"), std::nullopt);
}

}  // namespace
}  // namespace brivel::network

namespace brivel::network {
namespace {

// macOS's route exits 0 when the kernel refuses; only its text tells.
TEST(RunRoute, JudgesTheKernelsRefusalByTheText) {
  // The result field holds the returned output for accepted commands and the error chain for
  // refused ones. Accepted output keeps its final LF, while a refusal is trimmed and joined with
  // stderr before the echo, as "taken" shows. "bad address" is the one failed exit, and its text
  // carries the status 68.
  const struct {
    const char* name;
    control::ToolOutput output;
    std::string result;
  } cases[] = {
      {"added", FakeToolRunner::exited(0, "add host 203.0.113.7: gateway 192.168.1.1\n"),
       "add host 203.0.113.7: gateway 192.168.1.1\n"},
      {"taken", FakeToolRunner::exited(0, "add host 203.0.113.7: gateway 192.168.1.1: File exists\n",
                                       "route: writing to routing socket: File exists\n"),
       "/sbin/route: route: writing to routing socket: File exists\nadd host 203.0.113.7: gateway 192.168.1.1: File exists"},
      {"echo only", FakeToolRunner::exited(0, "add net default: gateway 192.168.1.1: Network is unreachable\n"),
       "/sbin/route: add net default: gateway 192.168.1.1: Network is unreachable"},
      {"warning only", FakeToolRunner::exited(0, "", "route: writing to routing socket: not in table\n"),
       "/sbin/route: route: writing to routing socket: not in table"},
      {"bad address", FakeToolRunner::exited(68, "", "route: bad address: x\n"),
       "/sbin/route (exit status: 68): route: bad address: x"},
      {"deleted", FakeToolRunner::exited(0, "delete net 198.19.0.0: gateway 127.0.0.1\n"),
       "delete net 198.19.0.0: gateway 127.0.0.1\n"},
  };
  for (const auto& c : cases) {
    FakeToolRunner tools;
    control::ScopedToolRunner installed(tools);
    // The arguments are only a key for the fake's reply; the outcome depends on the output given
    // in the case.
    tools.reply(std::string(tools::kRoute), {"-n", "add"}, c.output);
    Result<std::string> ran = run_route({"-n", "add"});
    EXPECT_EQ(ran ? *ran : ran.error().chain(), c.result) << c.name;
    // Holds route_refused and run_route to the same verdict for each output, since they are
    // separate entry points.
    EXPECT_EQ(route_refused(c.output), !ran.has_value()) << c.name;
  }
}

}  // namespace
}  // namespace brivel::network
