// The diagnostics' JSON form and the profile check's failure text.
#include "network/vpn_clients/network_diagnostics.h"

#include <fstream>

#include <gtest/gtest.h>

#include "core/json_writer.h"
#include "platform/test_sysroot.h"
#include "profiles/profile_store.h"

namespace brivel::network {
namespace {

// A default record pins the complete key set and the null or empty form of each field; the filled
// one then checks the nested shapes.
TEST(DiagnosticsToValue, PrintsEveryKeySortedWithNulls) {
  NetworkDiagnostics empty;
  EXPECT_EQ(json::write_sorted_compact(diagnostics_to_value(empty)),
            R"({"amnezia":null,"amnezia_observed":false,"anyconnect":"Не найден","corporate_dns":[],)"
            R"("direct_cisco_routes":[],"dns_overridden":false,"dns_via_cisco":null,"error":null,)"
            R"("local_dns_rules":null,"path":{"default":null,"dns":null,"primary":null,"public":null},)"
            R"("physical_route":null,"public_via_cisco":null,"system_tunnel":null,"vpn_client":null})");

  NetworkDiagnostics full;
  // The empty but present server list must print as [], unlike the null of the default record, and
  // the route without a gateway keeps null in second place.
  full.path = NetworkState{"S", RouteSummary{"en0", std::nullopt}, RouteSummary{"utun4", "10.8.1.2"},
                           std::vector<std::string>{}};
  full.physical_route = PhysicalRoute{"en1", *parse_ipv4("10.0.0.1"), Medium::Ethernet};
  // The ids are deliberately out of order: object keys are sorted on output, but array elements
  // must keep their sequence.
  full.vpn_client = VpnClient{"", {"b.c.d", "a.b.c"}};
  full.dns_via_cisco = false;
  const std::string text = json::write_sorted_compact(diagnostics_to_value(full));
  EXPECT_NE(text.find(R"("path":{"default":["en0",null],"dns":[],"primary":"S","public":["utun4","10.8.1.2"]})"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("physical_route":{"gateway":"10.0.0.1","interface":"en1","medium":"Ethernet"})"),
            std::string::npos);
  // False must survive as false, since null has the separate meaning of unknown.
  EXPECT_NE(text.find(R"("dns_via_cisco":false)"), std::string::npos);
  EXPECT_TRUE(text.ends_with(R"("vpn_client":{"app_ids":["b.c.d","a.b.c"],"name":""}})")) << text;
}

TEST(CheckProfileNetwork, ABrokenProfileIsReportedWithItsChain) {
  platform::TestSysroot sysroot;
  Result<std::filesystem::path> folder = profiles::user_data_dir();
  ASSERT_TRUE(folder) << folder.error().chain();
  std::filesystem::create_directories(*folder);
  // A lone brace is truncated JSON, so loading fails in the parser.
  std::ofstream(*folder / "profiles.json") << "{";
  std::expected<NetworkDiagnostics, std::string> checked = check_profile_network();
  ASSERT_FALSE(checked);
  EXPECT_TRUE(checked.error().starts_with("Проверьте профиль Brivel: ")) << checked.error();
  // The parser's position appears only if the whole error chain is included, not just its
  // outermost message.
  EXPECT_NE(checked.error().find("line 1 column"), std::string::npos) << checked.error();
}

}  // namespace
}  // namespace brivel::network
