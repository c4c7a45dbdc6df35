// The AmneziaWG tunnel over a scripted tool runner: which half routes count, what detection reads,
// and the internet check through the tunnel with its retries.
#include "network/amnezia_tunnel.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "control/fake_tool_runner.h"
#include "platform/tools.h"

namespace brivel::network {
namespace {

using control::FakeToolRunner;
using namespace std::chrono_literals;

constexpr char kPsWithTunnel[] =
    "COMM\n/sbin/launchd\n/usr/libexec/configd\n/Applications/AmneziaVPN.app/Contents/MacOS/amneziawg-go\n";
// The same application bundle but another executable, so a match on the bundle name alone would
// wrongly pass.
constexpr char kPsWithoutTunnel[] = "COMM\n/sbin/launchd\n/Applications/AmneziaVPN.app/Contents/MacOS/AmneziaVPN\n";

// Puts the given rows below netstat's headings and a default route on en0. The parser has to pass
// over all of those lines, as none of them begins with a half-route destination.
std::string routing_table(std::string_view rows) {
  return "Routing tables\n\nInternet:\n"
         "Destination        Gateway            Flags               Netif Expire\n"
         "default            192.168.1.1        UGScg                 en0       \n" +
         std::string(rows);
}

// Each case changes one property of an otherwise plausible table. Unusable rows (down, scoped,
// reject, blackhole) are skipped, so a good pair beside them still counts, whereas a duplicate, a
// physical interface or a missing column rejects the table.
TEST(FindHalfRouteInterface, NeedsBothUsableHalvesOnOneUtun) {
  const struct {
    const char* name;
    std::string rows;
    std::optional<std::string> interface;
  } cases[] = {
      {"both halves on utun4", "0/1      10.8.1.2  UGSc  utun4\n128.0/1  10.8.1.2  UGSc  utun4\n", "utun4"},
      {"long forms, odd spacing", "0.0.0.0/1\t10.8.1.2 UGSc    utun7   \n  128.0.0.0/1 10.8.1.2\tUGSc utun7\n",
       "utun7"},
      {"halves on two utuns", "0/1 10.8.1.2 UGSc utun4\n128.0/1 10.8.1.2 UGSc utun5\n", std::nullopt},
      {"low half on en0", "0/1 192.168.1.1 UGSc en0\n128.0/1 10.8.1.2 UGSc utun4\n", std::nullopt},
      {"scoped half ignored", "0/1 10.8.1.2 UGScI utun9\n0/1 10.8.1.2 UGSc utun4\n128.0/1 10.8.1.2 UGSc utun4\n",
       "utun4"},
      {"reject and blackhole ignored", "0/1 10.8.1.2 UGScR utun9\n0/1 1 UGScB utun9\n0/1 10.8.1.2 UGSc utun4\n"
                                       "128.0/1 10.8.1.2 UGSc utun4\n",
       "utun4"},
      {"down half ignored", "0/1 10.8.1.2 GSc utun4\n128.0/1 10.8.1.2 UGSc utun4\n", std::nullopt},
      {"second usable low half", "0/1 10.8.1.2 UGSc utun4\n0/1 10.8.1.2 UGSc utun4\n128.0/1 10.8.1.2 UGSc utun4\n",
       std::nullopt},
      {"row without interface", "0/1 10.8.1.2 UGSc\n128.0/1 10.8.1.2 UGSc utun4\n", std::nullopt},
      {"only the high half", "128.0/1 10.8.1.2 UGSc utun4\n", std::nullopt},
      {"CR line ends", "0/1 10.8.1.2 UGSc utun4\r\n128.0/1 10.8.1.2 UGSc utun4\r\n", "utun4"},
  };
  // The case name is printed on failure, since the loop reports the same source position for each
  // case.
  for (const auto& c : cases) EXPECT_EQ(find_half_route_interface(routing_table(c.rows)), c.interface) << c.name;
}

TEST(IsAmneziaProcessListing, MatchesThePathAnywhereInALine) {
  EXPECT_TRUE(is_amnezia_process_listing(kPsWithTunnel));
  // Text before and after the path does not matter: the bundle may lie on another volume and the
  // process may have arguments.
  EXPECT_TRUE(is_amnezia_process_listing("  /Volumes/x/AmneziaVPN.app/Contents/MacOS/amneziawg-go -f utun4\n"));
  EXPECT_FALSE(is_amnezia_process_listing(kPsWithoutTunnel));
  // The path is split across two lines. The search goes line by line, so the pieces must not be
  // joined into a match.
  EXPECT_FALSE(is_amnezia_process_listing("/AmneziaVPN.app/Contents/MacOS/\namneziawg-go\n"));
  EXPECT_FALSE(is_amnezia_process_listing(""));
}

class AmneziaTunnelTest : public ::testing::Test {
 protected:
  FakeToolRunner tools_;
  // Declared after tools_, so it is constructed later and destroyed first; the runner it refers to
  // outlives it.
  control::ScopedToolRunner installed_{tools_};
};

TEST_F(AmneziaTunnelTest, WithoutTheProcessTheTableIsNotRead) {
  tools_.reply(std::string(tools::kPs), {"-axo", "comm"}, FakeToolRunner::exited(0, kPsWithoutTunnel));
  Result<AmneziaDetection> detection = detect_amnezia_tunnel();
  ASSERT_TRUE(detection) << detection.error().chain();
  // A default AmneziaTunnel means not running and no interface, so this checks both fields at
  // once.
  EXPECT_EQ(detection->tunnel, AmneziaTunnel{});
  EXPECT_EQ(detection->route_table, "");
  EXPECT_TRUE(tools_.calls_to(tools::kNetstat).empty());
  // Runs ps a second time; the one scripted reply serves both calls. The absent interface, a
  // success for detection, becomes an error here.
  Result<std::string> required = require_amnezia_tunnel();
  ASSERT_FALSE(required);
  EXPECT_EQ(required.error().chain(), kAmneziaTunnelMissing);
}

TEST_F(AmneziaTunnelTest, RunningTunnelHandsBackItsTable) {
  const std::string rows = routing_table("0/1 10.8.1.2 UGSc utun4\n128.0/1 10.8.1.2 UGSc utun4\n");
  tools_.reply(std::string(tools::kPs), {"-axo", "comm"}, FakeToolRunner::exited(0, kPsWithTunnel));
  tools_.reply(std::string(tools::kNetstat), {"-rn", "-f", "inet"}, FakeToolRunner::exited(0, rows));
  Result<AmneziaDetection> detection = detect_amnezia_tunnel();
  ASSERT_TRUE(detection) << detection.error().chain();
  EXPECT_EQ(detection->tunnel, (AmneziaTunnel{true, "utun4"}));
  // The text comes back unchanged, headings included, so a caller can read other routes from it
  // without running netstat again.
  EXPECT_EQ(detection->route_table, rows);
  EXPECT_EQ(require_amnezia_tunnel(), "utun4");
}

// With ps succeeding and netstat failing, the error has to reach amnezia_interface() as it is.
// Returning an empty interface instead would make a failed read look like a tunnel that is down.
TEST_F(AmneziaTunnelTest, ProgramFailuresAreReturned) {
  tools_.reply(std::string(tools::kPs), {"-axo", "comm"}, FakeToolRunner::exited(0, kPsWithTunnel));
  tools_.reply(std::string(tools::kNetstat), {"-rn", "-f", "inet"}, FakeToolRunner::exited(1, "", "netstat: sysctl"));
  Result<std::optional<std::string>> interface = amnezia_interface();
  ASSERT_FALSE(interface);
  EXPECT_EQ(interface.error().chain(), "/usr/sbin/netstat (exit status: 1): netstat: sysctl");
}

constexpr char kRouteOnTunnel[] =
    "   route to: 1.1.1.1\ndestination: 0.0.0.0\n       mask: 128.0.0.0\n    gateway: 10.8.1.2\n"
    "  interface: utun4\n      flags: <UP,GATEWAY,DONE,STATIC,PRCLONING>\n";

// Mirrors the argument list of curl_through_interface() for utun4, in the same order. A change to
// the options there has to be made here too.
std::vector<std::string> curl_args(std::string_view url) {
  return {"-q",     "-4",   "--noproxy", "*",        "--interface",  "utun4",  "--proto",
          "=https", "--connect-timeout", "5",        "--max-time",   "8",      "--fail",
          "--silent", "--show-error",    "--head",   "--output",     "/dev/null", std::string(url)};
}

// Goes through the three steps in order: route, HTTPS by address, HTTPS by name. Each failing case
// breaks one step and expects that step's message in front of the tool's own error.
TEST_F(AmneziaTunnelTest, InternetCheckNamesTheStepThatFailed) {
  const std::string by_ip = "https://1.1.1.1/";
  const std::string by_name = "https://example.com/";
  const struct {
    const char* route_interface;
    int ip_exit;
    int name_exit;
    const char* chain;  // empty: success
  } cases[] = {
      {"en0", 0, 0, "Публичный IPv4-маршрут не ведёт через Amnezia"},
      {"utun4", 28, 0,
       "HTTPS по IP через Amnezia не отвечает: /usr/bin/curl (exit status: 28): curl: (28) timed out"},
      {"utun4", 0, 6,
       "Публичный DNS или HTTPS по имени через Amnezia не отвечает: /usr/bin/curl (exit status: 6): curl: (6) "
       "timed out"},
      {"utun4", 0, 0, ""},
  };
  for (const auto& c : cases) {
    // A new runner for each case keeps scripted replies and recorded calls from leaking into the
    // next; for that time it is used in place of the fixture's.
    FakeToolRunner tools;
    control::ScopedToolRunner installed(tools);
    std::string route = kRouteOnTunnel;
    // 5 is the length of "utun4", the text being replaced; the new name may have another length,
    // as "en0" does.
    route.replace(route.find("utun4"), 5, c.route_interface);
    tools.reply(std::string(tools::kRoute), {"-n", "get", "1.1.1.1"}, FakeToolRunner::exited(0, route));
    // Builds curl's reply from its exit code: 0 gives empty error text, 28 gives "curl: (28) timed
    // out".
    const auto curl = [&](int code) {
      return FakeToolRunner::exited(code, "", code == 0 ? "" : fmt::format("curl: ({}) timed out\n", code));
    };
    tools.reply(std::string(tools::kCurl), curl_args(by_ip), curl(c.ip_exit));
    tools.reply(std::string(tools::kCurl), curl_args(by_name), curl(c.name_exit));
    Result<void> checked = check_amnezia_internet("utun4");
    // Success is mapped to an empty string, so one comparison covers both the passing and the
    // failing cases.
    EXPECT_EQ(checked ? std::string() : checked.error().chain(), c.chain) << c.ip_exit << c.name_exit;
    // One second more than curl's own --max-time of 8. In the en0 case the list is empty, because
    // the check ends before curl.
    for (const auto& call : tools.calls_to(tools::kCurl)) EXPECT_EQ(call.limit, 9s);
  }
}

// Replies for the address request are used in order: 7, 7, then 0. The first two attempts stop
// there, so the request by name is made only in the third and needs one reply.
TEST_F(AmneziaTunnelTest, VerificationRetriesTwiceTwoSecondsApart) {
  tools_.reply(std::string(tools::kRoute), {"-n", "get", "1.1.1.1"}, FakeToolRunner::exited(0, kRouteOnTunnel));
  tools_.reply(std::string(tools::kCurl), curl_args("https://1.1.1.1/"), FakeToolRunner::exited(7));
  tools_.reply(std::string(tools::kCurl), curl_args("https://1.1.1.1/"), FakeToolRunner::exited(7));
  tools_.reply(std::string(tools::kCurl), curl_args("https://1.1.1.1/"), FakeToolRunner::exited(0));
  tools_.reply(std::string(tools::kCurl), curl_args("https://example.com/"), FakeToolRunner::exited(0));
  const auto start = std::chrono::steady_clock::now();
  Result<void> verified = verify_amnezia_tunnel("utun4");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(verified) << verified.error().chain();
  // Two real pauses of 2 s lie between three attempts, so this test takes at least 4 s.
  EXPECT_GE(took, 4s);
  // Each attempt starts again from the route lookup instead of repeating only the request that
  // failed.
  EXPECT_EQ(tools_.calls_to(tools::kRoute).size(), 3u);
}

TEST_F(AmneziaTunnelTest, VerificationEndsAtOnceWhenCancelled) {
  auto token = std::make_shared<control::CancelToken>();
  // Cancelled before verification begins, so the check ahead of its first attempt has to catch it.
  token->cancel();
  control::OperationContextGuard guard = control::enter_operation_context({token, std::nullopt, std::nullopt});
  Result<void> verified = verify_amnezia_tunnel("utun4");
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error().chain(), "Операция отменена");
  // The error alone would not show when the stop happened; an empty call list proves that no tool
  // was started.
  EXPECT_TRUE(tools_.calls().empty());
}

}  // namespace
}  // namespace brivel::network
