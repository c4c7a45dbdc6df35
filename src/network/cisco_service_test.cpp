/*
 * Checks the parsing of scutil's text and the queries built on it without touching the machine's
 * network settings: a scripted runner answers the commands and an in-memory store holds the DNS
 * entry. The first three tests hand text straight to the parsers. The others share a fixture that
 * installs both substitutes before the test body, which scripts its replies and then calls the
 * query. Where a test needs a different answer to a command, it installs another runner over the
 * fixture's.
 */
#include "network/cisco_service.h"

#include <cctype>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "control/fake_tool_runner.h"
#include "network/dynamic_store.h"
#include "platform/memory_dynamic_store.h"
#include "platform/tools.h"

namespace brivel::network {
namespace {

using control::FakeToolRunner;
using settings::Service;

constexpr char kId[] = "3C9A7E21-5D4B-4E8F-A1C6-0B2D8F7E9A35";
constexpr char kOtherId[] = "9B8A7C6D-5E4F-4A3B-8C2D-1E0F9A8B7C6D";

// The type is printed twice, but only the first is directly enclosed in parentheses, which is the
// form the parser looks for.
std::string list_line(std::string_view id, std::string_view type, std::string_view name) {
  return fmt::format("* (Disconnected)   {} VPN ({}) \"{}\"                 [VPN/{}]\n", id, type, name, type);
}

// Each dropped line breaks one condition: another service type, an id of 35 characters, or no
// quote. The last line has no closing quote and ends in "\r\n"; its name must come out without the
// carriage return.
TEST(ParseNcList, KeepsCiscoLinesWithAnIdAndAQuote) {
  const std::string output =
      "Available network connection services in the current set (*=enabled):\n" +
      list_line(kId, "com.cisco.anyconnect", "Corp VPN") + list_line(kOtherId, "com.wireguard.macos", "Home") +
      list_line("3C9A7E21-5D4B-4E8F-A1C6-0B2D8F7E9A3", "com.cisco.anyconnect", "Short id") +
      fmt::format("* (Connected) {} VPN (com.cisco.anyconnect) no quote\n", kOtherId) +
      fmt::format("  (Connected) {} VPN (com.cisco.anyconnect) \"Open ended\r\n", kOtherId);
  EXPECT_EQ(parse_nc_list(output), (std::vector<Service>{{kId, "Corp VPN"}, {kOtherId, "Open ended"}}));
  EXPECT_EQ(parse_nc_list(""), std::vector<Service>{});
}

TEST(ParseNcStatus, ReadsTheFirstLineAndTheExtensionStatus) {
  // An empty status means the text must give an error. "NEStatus : 40" guards against matching
  // only the start of the value, and "connected" against ignoring case.
  const struct {
    std::string text;
    std::optional<CiscoStatus> status;
  } cases[] = {
      {"Connected\nExtended Status <dictionary> {\n}\n", CiscoStatus::Connected},
      {"  Disconnected  \n", CiscoStatus::Disconnected},
      {"Disconnecting\n", CiscoStatus::Disconnecting},
      {"Reasserting\n", CiscoStatus::Reasserting},
      {"Connecting\n  NEStatus : 4\n", CiscoStatus::Reasserting},
      {"Connecting\n  NEStatus : 40\n", CiscoStatus::Connecting},
      {"Connecting\n", CiscoStatus::Connecting},
      {"connected\n", std::nullopt},
      {"", std::nullopt},
      {"No service\n", std::nullopt},
  };
  for (const auto& c : cases) {
    Result<CiscoStatus> status = parse_nc_status(c.text);
    if (c.status) {
      // ASSERT leaves the test here, so the next line never dereferences a failed result.
      ASSERT_TRUE(status) << c.text;
      EXPECT_EQ(*status, *c.status) << c.text;
    } else {
      ASSERT_FALSE(status) << c.text;
      EXPECT_EQ(status.error().display(),
                "Не удалось определить состояние AnyConnect. Откройте клиент Cisco, проверьте профиль и повторите режим");
    }
  }
}

TEST(RemoteAddressHost, DropsSchemePortAndPath) {
  // Doubled scheme, port and path in one value; the letter case of the host is kept.
  EXPECT_EQ(remote_address_host("https://https://VPN.Corp.Example:443/group"), "VPN.Corp.Example");
  EXPECT_EQ(remote_address_host("vpn.corp.example/path"), "vpn.corp.example");
  EXPECT_EQ(remote_address_host("vpn.corp.example"), "vpn.corp.example");
}

class CiscoServiceTest : public ::testing::Test {
 protected:
  void list(std::string output) {
    tools_.reply(std::string(tools::kScutil), {"--nc", "list"}, FakeToolRunner::exited(0, std::move(output)));
  }
  // Scripted once, this reply also serves a test that reads the session twice.
  void status(std::string output) {
    tools_.reply(std::string(tools::kScutil), {"--nc", "status", kId}, FakeToolRunner::exited(0, std::move(output)));
  }
  void dns(plist::Array servers) {
    // The key must match the one read_cisco_dns_servers builds from the same id. A failed ASSERT
    // leaves only this helper, not the calling test.
    ASSERT_TRUE(set_store_value(fmt::format("State:/Network/Service/{}/DNS", kId),
                                plist::Value(plist::Dictionary{{"ServerAddresses", std::move(servers)}})));
  }
  static config::Config profile(std::optional<std::string> service) {
    config::Config config = config::default_config();
    config.vpn_service = std::move(service);
    return config;
  }

  // Each substitute is declared before the object that installs it, so it is destroyed after that
  // object.
  FakeToolRunner tools_;
  control::ScopedToolRunner installed_{tools_};
  platform::MemoryDynamicStore memory_;
  platform::ScopedDynamicStore store_{memory_};
};

TEST_F(CiscoServiceTest, FindsTheProfilesServiceByNameOrExactId) {
  list(list_line(kId, "com.cisco.anyconnect", "Corp VPN") + list_line(kOtherId, "com.cisco.anyconnect", "Lab VPN"));
  EXPECT_EQ(*find_cisco_service(profile("Lab VPN")), std::optional<Service>(Service{kOtherId, "Lab VPN"}));
  EXPECT_EQ(*find_cisco_service(profile(kId)), std::optional<Service>(Service{kId, "Corp VPN"}));
  // With no service named in the profile both entries stay, and the count in the message is 2.
  EXPECT_EQ(find_cisco_service(profile(std::nullopt)).error().display(),
            "Найдено подходящих подключений Cisco: 2. Выберите одно в настройках профиля");
  std::string lower_id = kId;
  // The cast matters because std::tolower is undefined for negative char values other than EOF.
  for (char& c : lower_id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(find_cisco_service(profile(lower_id)).error().display(),
            "Подключение Cisco из профиля не найдено. Проверьте его имя или UUID в настройках");
}

// The only listed service is of another type, so the list is empty after parsing. That is an error
// only when the profile names a service.
TEST_F(CiscoServiceTest, NoCiscoServiceAndNoNameIsNotAnError) {
  list(list_line(kOtherId, "com.wireguard.macos", "Home"));
  Result<std::optional<Service>> found = find_cisco_service(profile(std::nullopt));
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, std::nullopt);
}

TEST_F(CiscoServiceTest, ServerMustBeAmongTheVpnHosts) {
  tools_.reply(std::string(tools::kScutil), {"--nc", "show", kId},
               FakeToolRunner::exited(0, "<dictionary> {\n  VPN : <dictionary> {\n    RemoteAddress : https://VPN.corp.example:443/x\n  }\n}\n"));
  // Matches despite different letter case, and a match anywhere in the host list is enough.
  EXPECT_TRUE(check_cisco_server_listed({"other.example", "vpn.CORP.example"}, kId));
  // The message shows the host as the service spells it, without scheme, port or path.
  EXPECT_EQ(check_cisco_server_listed({"vpn2.corp.example"}, kId).error().display(),
            "Сервер подключения VPN.corp.example отсутствует в vpn_hosts. Настройте профиль для своей организации");

  FakeToolRunner bare;
  control::ScopedToolRunner scoped(bare);
  // A reply without RemoteAddress is a different error from a server that is not listed.
  bare.reply(std::string(tools::kScutil), {"--nc", "show", kId}, FakeToolRunner::exited(0, "<dictionary> {\n}\n"));
  EXPECT_EQ(check_cisco_server_listed({"vpn.corp.example"}, kId).error().display(), "Не найден адрес сервера в профиле AnyConnect");
}

TEST_F(CiscoServiceTest, DnsServersMustAllBeIpv4) {
  // Nothing has been stored yet; a missing entry gives the same error as an unusable one.
  EXPECT_EQ(read_cisco_dns_servers(kId).error().display(), "AnyConnect ещё не передал IPv4 DNS-серверы");
  dns(plist::Array{"10.20.0.53", "fd00::53"});
  EXPECT_EQ(read_cisco_dns_servers(kId).error().display(), "AnyConnect ещё не передал IPv4 DNS-серверы");
  // The number is dropped as not being a string, and the two addresses left keep their stored
  // order.
  dns(plist::Array{"10.20.0.54", 5, "10.20.0.53"});
  EXPECT_EQ(*read_cisco_dns_servers(kId), (std::vector<std::string>{"10.20.0.54", "10.20.0.53"}));
}

TEST_F(CiscoServiceTest, SessionOfAConnectedServiceEvenWithoutDns) {
  status("Connected\nExtended Status <dictionary> {\n  IPv4 : <dictionary> {\n    InterfaceName : utun5\n  }\n"
         "  VPN : <dictionary> {\n    ConnectTime : 787654321\n  }\n}\n");
  const Service service{kId, "Corp VPN"};
  // No DNS entry exists at this point, so the session is reported with an empty server list.
  EXPECT_EQ(read_cisco_session(service), (CiscoSession{kId, "787654321", "utun5", {}, false}));
  dns(plist::Array{"10.20.0.53"});
  EXPECT_EQ(read_cisco_session(service)->dns_servers, std::vector<std::string>{"10.20.0.53"});
}

TEST_F(CiscoServiceTest, NoSessionUnlessConnectedWithTimeAndInterface) {
  // The second text lacks the connect time and the third the interface; either gap is enough to
  // give no session.
  for (std::string text : {"Disconnected\n", "Connected\n  InterfaceName : utun5\n", "Connected\n  ConnectTime : 1\n", "garbage"}) {
    FakeToolRunner runner;
    control::ScopedToolRunner scoped(runner);
    runner.reply(std::string(tools::kScutil), {"--nc", "status", kId}, FakeToolRunner::exited(0, text));
    EXPECT_EQ(read_cisco_session(Service{kId, "Corp VPN"}), std::nullopt) << text;
  }
  FakeToolRunner failing;
  control::ScopedToolRunner scoped(failing);
  // A failing command yields no session too, as the function has no way to report an error.
  failing.reply(std::string(tools::kScutil), {"--nc", "status", kId}, FakeToolRunner::exited(1, "No service\n"));
  EXPECT_EQ(read_cisco_session(Service{kId, "Corp VPN"}), std::nullopt);
}

}  // namespace
}  // namespace brivel::network
