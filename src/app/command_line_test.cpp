// The program itself on a simulated Mac, one row per option: what it prints, what it writes to
// standard error and its exit status, byte for byte. The helper's and the daemon's argument checks
// have their own test (helper_role_test.cpp).
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "profiles/profile_store.h"
#include "sim/demo.h"
#include "sim/fixture.h"
#include "sim/scenarios.h"
#include "sim/test_run.h"

namespace brivel::app {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kProgram = "/Applications/Brivel.app/Contents/MacOS/brivel";

std::string read_testdata(std::string_view name) {
  std::ifstream file(fs::path(BRIVEL_APP_TESTDATA) / name, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

sim::Ran printed(std::string out) { return sim::Ran{0, std::move(out), ""}; }
sim::Ran failed(std::string err) { return sim::Ran{1, "", std::move(err) + "\n"}; }
std::string not_here(std::string_view option) {
  return "Параметр " + std::string(option) + " не поддерживается этой сборкой";
}

// The demo Mac of the run command (macOS 26.1, Wi-Fi, the AmneziaWG tunnel on utun4, the Cisco
// service connected on utun5 with the corporate zone corp.example, and a route of its own for
// 203.0.113.10 through Wi-Fi), with this build's program in the application bundle.
class DemoMac {
 public:
  DemoMac() {
    Result<std::string> made = sim::make_demo_mac(mac_.root(), sim::DemoPrograms{.sim = sim::SysrootFixture::program_file(), .app = {}, .engine = {}});
    EXPECT_TRUE(made) << made.error().chain();
    const fs::path program = mac_.root() / fs::path(kProgram).relative_path();
    fs::create_directories(program.parent_path());
    fs::create_symlink(BRIVEL_EXECUTABLE, program);
    Result<fs::path> data = profiles::user_data_dir();
    EXPECT_TRUE(data) << data.error().chain();
    if (data) data_ = *data;
    fs::create_directories(data_);
  }

  ~DemoMac() { sim::stop_demo(mac_.root(), sim::SysrootFixture::program_file()); }
  DemoMac(const DemoMac&) = delete;
  DemoMac& operator=(const DemoMac&) = delete;

  sim::Ran run(const std::vector<std::string>& args) { return sim::run(kProgram, args); }
  void write_data_file(std::string_view name, std::string_view text) {
    std::ofstream(data_ / name, std::ios::binary) << text;
  }

  void change(const std::function<void(sim::World&)>& edit) { mac_.change(edit); }

 private:
  sim::SysrootFixture mac_;
  fs::path data_;
};

TEST(CommandLine, OptionsOnTheDemoMac) {
  DemoMac mac;
  mac.write_data_file("direct-rules.json",
                  R"({"zones":["example.org"],"sites":["news.example.com"],"ips":["203.0.113.7","203.0.113.10"]})");
  const std::string usage =
      "Используйте --diagnose, --version, --autostart-status, --autostart on|off, --test-authorization, "
      "--test-notification, --check-connections, --settings или запустите приложение без аргументов";
  const struct {
    std::vector<std::string> args;
    sim::Ran expected;
  } cases[] = {
      {{"--version"}, printed("Brivel v0.2.44\n")},
      {{"--diagnose"}, printed(read_testdata("diagnose_demo.json"))},
      {{"--domain-routing-status"}, printed(read_testdata("status_not_installed.json"))},
      // 203.0.113.10 already leaves through Wi-Fi by a route of its own, so the engine leaves it alone.
      {{"--domain-routing-preview"}, printed(read_testdata("preview_demo.json"))},
      // As root the helper starts but refuses to act for root's own account.
      {{"--test-authorization"},
       failed("Запрос администратора (exit status: 1): 19:111: execution error: "
              "Нужна обычная учётная запись macOS (1)")},
      {{}, failed("Приложение в строке меню пока не собрано для этой системы")},
      {{"--settings", "extra"}, failed(not_here("--settings"))},
      {{"--check-connections"}, failed(not_here("--check-connections"))},
      {{"--test-notification"}, failed(not_here("--test-notification"))},
      {{"--autostart-status"}, failed(not_here("--autostart-status"))},
      {{"--autostart", "on"}, failed(not_here("--autostart"))},
      {{"--autostart", "Off"}, failed("Используйте --autostart on или --autostart off")},
      {{"--diagnose "}, failed(usage)},
      {{"diagnose"}, failed(usage)},
  };
  for (const auto& c : cases) EXPECT_EQ(mac.run(c.args), c.expected) << ::testing::PrintToString(c.args);
}

TEST(CommandLine, ReportsFailWithTheirChainAndPrintNothing) {
  const struct {
    const char* name;
    std::function<void(DemoMac&)> arrange;
    std::vector<std::string> options;
    std::string err;
  } cases[] = {
      {"a profile list of another shape",
       [](DemoMac& mac) { mac.write_data_file("profiles.json", R"({"profiles": [)"); },
       {"--diagnose", "--domain-routing-preview"},
       "Не удалось прочитать список профилей: unknown field `profiles`, expected one of `version`, `active`, "
       "`items` at line 1 column 11"},
      {"direct rules the editor could not have saved",
       [](DemoMac& mac) { mac.write_data_file("direct-rules.json", R"({"zones":["ru"],"sites":[],"ips":[]})"); },
       {"--domain-routing-preview"}, "Некорректные сохранённые правила"},
      {"a Cisco service on its way up",
       [](DemoMac& mac) { mac.change([](sim::World& w) { w.vpn_services.back().status = "Connecting"; }); },
       {"--domain-routing-preview"}, "Cisco меняет состояние. Ожидаю завершения подключения или отключения"},
      {"a Cisco session on the engine's own interface",
       [](DemoMac& mac) { mac.change([](sim::World& w) { w.vpn_services.back().interface = "utun89"; }); },
       {"--domain-routing-preview"}, "Некорректный интерфейс Cisco"},
      {"two connected Cisco services",
       [](DemoMac& mac) {
         mac.change([](sim::World& w) {
           sim::VpnService second = w.vpn_services.back();
           second.id = "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";
           second.name = "Corp VPN 2";
           second.interface = "utun6";
           w.vpn_services.push_back(second);
         });
       },
       {"--domain-routing-preview"}, "Несколько активных Cisco-подключений: корпоративный маршрут неоднозначен"},
  };
  for (const auto& c : cases) {
    DemoMac mac;
    c.arrange(mac);
    for (const std::string& option : c.options) EXPECT_EQ(mac.run({option}), failed(c.err)) << c.name;
  }
}

// The active profile's resource checks, each tried once (curl finds nothing on the demo Mac), sit
// among the diagnostics under "resources" with their own keys in byte order too.
TEST(CommandLine, DiagnoseChecksTheActiveProfilesResources) {
  DemoMac mac;
  mac.write_data_file("profiles.json", R"({"version":1,"active":0,"items":[{"name":"Работа","config":{)"
                                       R"("vpn_service":null,"vpn_hosts":["vpn.corp.example"],)"
                                       R"("corporate_resources":["corp.example"],"dns_resolver":"1.1.1.1",)"
                                       R"("connection_timeout_seconds":180},)"
                                       R"("resource_checks":["intranet.corp.example:8443"]}]})");
  const sim::Ran diagnose = mac.run({"--diagnose"});
  ASSERT_EQ(diagnose.code, 0) << diagnose.err;
  const std::string out = std::regex_replace(diagnose.out, std::regex(R"("checkedAt": [0-9]+)"), R"("checkedAt": T)");
  EXPECT_NE(out.find("  \"public_via_cisco\": false,\n"
                     "  \"resources\": [\n"
                     "    {\n"
                     "      \"address\": \"https://intranet.corp.example:8443\",\n"
                     "      \"checkedAt\": T,\n"
                     "      \"route\": \"cisco\",\n"
                     "      \"status\": \"retrying\"\n"
                     "    }\n"
                     "  ],\n"
                     "  \"system_tunnel\": null,\n"),
            std::string::npos)
      << diagnose.out;
}

// Without the tunnel nothing would carry the direct addresses away from the default route, so the
// engine is given none; the user's zones and sites stay.
TEST(CommandLine, WithoutTheTunnelThePreviewKeepsNoDirectAddress) {
  DemoMac mac;
  mac.write_data_file("direct-rules.json", R"({"zones":[],"sites":["news.example.com"],"ips":["203.0.113.7"]})");
  mac.change([](sim::World& w) {
    std::erase_if(w.routes, [](const sim::Route& route) { return route.interface == "utun4"; });
    std::erase_if(w.processes, [](const std::string& comm) { return comm.find("amneziawg") != std::string::npos; });
  });
  const sim::Ran preview = mac.run({"--domain-routing-preview"});
  EXPECT_EQ(preview.code, 0) << preview.err;
  EXPECT_NE(preview.out.find("\"news.example.com\""), std::string::npos);
  EXPECT_EQ(preview.out.find("203.0.113.7"), std::string::npos);
  EXPECT_EQ(preview.out.find("\"ip_cidr\""), std::string::npos);
}

}  // namespace
}  // namespace brivel::app
