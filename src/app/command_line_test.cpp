// The program itself on a simulated Mac, one row per option: what it prints, what it writes to
// standard error and its exit status, byte for byte. The helper's and the daemon's argument checks
// have their own test (helper_role_test.cpp).
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "control/tool_runner.h"
#include "platform/test_sysroot.h"
#include "profiles/profile_store.h"
#include "sim/demo.h"
#include "sim/fixture.h"
#include "sim/scenarios.h"
#include "sim/test_run.h"

namespace brivel::app {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kProgram = "/Applications/Brivel.app/Contents/MacOS/pathmere";

std::string read_testdata(std::string_view name) {
  std::ifstream file(fs::path(BRIVEL_APP_TESTDATA) / name, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

sim::Ran printed(std::string out) { return sim::Ran{0, std::move(out), ""}; }
sim::Ran failed(std::string err) { return sim::Ran{1, "", std::move(err) + "\n"}; }

// The demo Mac of the run command (macOS 26.1, Wi-Fi, the AmneziaWG tunnel on utun4, the Cisco
// service connected on utun5 with the corporate zone corp.example, and a route of its own for
// 203.0.113.10 through Wi-Fi), with this build's program in the application bundle.
class DemoMac {
 public:
  DemoMac() {
    Result<std::string> made = sim::make_demo_mac(mac_.root(), sim::DemoPrograms{.sim = sim::SysrootFixture::program_file(), .app = {}, .engine = {}});
    EXPECT_TRUE(made) << made.error().chain();
    const fs::path program = mac_.root() / fs::path(kProgram).relative_path();
    platform::place_build_program(BRIVEL_EXECUTABLE, program);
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
  const fs::path& root() const { return mac_.root(); }

  // The application finds its bundle from its own executable, so it must lie inside the bundle
  // itself, not behind a link: a hard link where the file system allows, else a copy.
  void install_program_itself() {
    const fs::path program = mac_.root() / fs::path(kProgram).relative_path();
    platform::place_build_program(BRIVEL_EXECUTABLE, program);
  }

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
      // The program runs as the installed bundle's own executable, so it manages its login item.
      {{"--autostart-status"}, printed("Disabled\n")},
      {{"--autostart", "on"}, printed("Enabled\n")},
      {{"--autostart", "Off"}, failed("Используйте --autostart on или --autostart off")},
      {{"--diagnose "}, failed(usage)},
      {{"diagnose"}, failed(usage)},
  };
  for (const auto& c : cases) EXPECT_EQ(mac.run(c.args), c.expected) << ::testing::PrintToString(c.args);
}

// The build's program pointed at a folder that is not a simulated Mac: refused with exit status 1
// before any file or program is touched, whatever it was asked.
TEST(CommandLine, RefusesAFolderThatIsNotASimulatedMac) {
  std::string pattern = (fs::temp_directory_path() / "brivel-not-a-mac-XXXXXX").string();
  const fs::path empty = ::mkdtemp(pattern.data());
  const struct {
    fs::path root;
    std::string err;
  } cases[] = {
      {"/usr", "Каталог /usr принадлежит самой этой машине и не может быть имитацией Mac\n"},
      {"/", "Каталог / принадлежит самой этой машине и не может быть имитацией Mac\n"},
      {"/proc/self/root/etc", "Каталог /proc/self/root/etc принадлежит самой этой машине и не может быть имитацией Mac\n"},
      {empty, "Каталог " + empty.string() + " не является имитацией Mac: в нём нет файла .sim/world.json того же "
                                            "владельца, что и сам каталог. Укажите в BRIVEL_SYSROOT имитацию, созданную "
                                            "brivel-sim\n"},
  };
  for (const auto& c : cases) {
    for (const char* option : {"--diagnose", "--domain-routing-status", "--test-authorization"}) {
      const std::string command = "BRIVEL_SYSROOT='" + c.root.string() + "' " BRIVEL_EXECUTABLE " " + option +
                                  " 2>&1 >/dev/null; echo \"exit $?\"";
      std::FILE* pipe = ::popen(command.c_str(), "r");
      ASSERT_NE(pipe, nullptr);
      std::string text;
      char buffer[4096];
      for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, got);
      ::pclose(pipe);
      EXPECT_EQ(text, c.err + "exit 1\n") << c.root << " " << option;
    }
  }
  EXPECT_TRUE(fs::is_empty(empty));
  fs::remove(empty);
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

// Installed as the bundle's own program, the executable manages its login item in the simulated
// Mac's login-item service.
TEST(CommandLine, StartAtLoginFromTheInstalledBundle) {
  DemoMac mac;
  // A copy in place of the fixture's link, so the program finds itself inside the bundle.
  const fs::path installed = mac.root() / fs::path(kProgram).relative_path();
  fs::remove(installed);
  fs::copy_file(BRIVEL_EXECUTABLE, installed);
  fs::permissions(installed, fs::perms(0755));
  const std::string program(kProgram);
  EXPECT_EQ(sim::run(program, {"--autostart-status"}), printed("Disabled\n"));
  EXPECT_EQ(sim::run(program, {"--autostart", "on"}), printed("Enabled\n"));
  EXPECT_EQ(sim::run(program, {"--autostart-status"}), printed("Enabled\n"));
  EXPECT_EQ(sim::run(program, {"--autostart", "off"}), printed("Disabled\n"));

  // The demo Mac's ordinary user changes their own login item, as on a Mac; root's stays as it was.
  fs::create_directories(mac.root() / "usr/bin");
  fs::copy_file("/usr/bin/setpriv", mac.root() / "usr/bin/setpriv", fs::copy_options::overwrite_existing);
  const auto as_user = [&](std::vector<std::string> args) {
    std::vector<std::string> words{"--reuid=501", "--regid=501", "--clear-groups", "--", installed.string()};
    words.insert(words.end(), args.begin(), args.end());
    return sim::run("/usr/bin/setpriv", words);
  };
  EXPECT_EQ(as_user({"--autostart", "on"}), printed("Enabled\n"));
  EXPECT_EQ(as_user({"--autostart-status"}), printed("Enabled\n"));
  EXPECT_EQ(sim::run(program, {"--autostart-status"}), printed("Disabled\n"));
  EXPECT_EQ(as_user({"--autostart", "off"}), printed("Disabled\n"));

  std::ofstream(mac.root() / ".sim/login-items.json", std::ios::trunc)
      << R"({"local.pathmere.app": {"status": 0, "refusal": "Operation not permitted."}})";
  EXPECT_EQ(sim::run(program, {"--autostart", "on"}), failed("Не удалось включить автозапуск: Operation not permitted."));
  std::ofstream(mac.root() / ".sim/login-items.json", std::ios::trunc) << R"({"local.pathmere.app": {"status": 3}})";
  EXPECT_EQ(sim::run(program, {"--autostart", "off"}), printed("NotFound\n"));
  std::ofstream(mac.root() / ".sim/login-items.json", std::ios::trunc) << R"({"local.pathmere.app": {"status": 5}})";
  EXPECT_EQ(sim::run(program, {"--autostart-status"}), failed("macOS вернула неизвестное состояние автозапуска."));

  // The build tree's program, pointed at this Mac, lies in no bundle of it: no login item is ours,
  // and none is changed.
  std::ofstream(mac.root() / ".sim/login-items.json", std::ios::trunc) << R"({"local.pathmere.app": {"status": 1}})";
  const auto from_build_tree = [&](std::string_view args) {
    const std::string command = "BRIVEL_SYSROOT='" + mac.root().string() + "' " BRIVEL_EXECUTABLE " " +
                                std::string(args) + " 2>&1; echo \"exit $?\"";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    std::string text;
    char buffer[4096];
    for (std::size_t got; pipe && (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, got);
    if (pipe) ::pclose(pipe);
    return text;
  };
  EXPECT_EQ(from_build_tree("--autostart-status"), "NotFound\nexit 0\n");
  EXPECT_EQ(from_build_tree("--autostart off"), "Запустите Brivel из установленного приложения Brivel.app.\nexit 1\n");
  std::ifstream items(mac.root() / ".sim/login-items.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(items), {}), R"({"local.pathmere.app": {"status": 1}})");
}

// The first start of the application holds "app.lock"; a second start, with or without a start-up
// option, is refused and leaves the first running.
TEST(CommandLine, ASecondStartOfTheApplicationIsRefused) {
  DemoMac mac;
  mac.install_program_itself();
  char log_name[] = "/tmp/brivel-app-XXXXXX";
  const int log = mkostemp(log_name, O_CLOEXEC);
  ASSERT_GE(log, 0);
  unlink(log_name);
  // A session bus that is not there: the application goes on without its menu-bar item.
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/brivel-bus", 1);
  Result<int> first = control::start_program(kProgram, {}, log);
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ASSERT_TRUE(first) << first.error().chain();
  const pid_t pid = *first;
  const auto running = [pid] { return waitpid(pid, nullptr, WNOHANG) == 0; };
  const auto holds_lock = [pid] {
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
      std::istringstream words(line);
      std::string number, kind, mode, access, holder;
      words >> number >> kind >> mode >> access >> holder;
      if (kind == "FLOCK" && access == "WRITE" && holder == std::to_string(pid)) return true;
    }
    return false;
  };
  const auto said = [log] {
    std::string text(4096, '\0');
    text.resize(std::max<ssize_t>(pread(log, text.data(), text.size(), 0), 0));
    return text;
  };
  for (int i = 0; i < 500 && running() && !holds_lock(); ++i) usleep(20'000);
  ASSERT_TRUE(holds_lock()) << said();

  EXPECT_EQ(mac.run({}), failed("Brivel уже запущен"));
  EXPECT_EQ(mac.run({"--settings", "extra"}), failed("Brivel уже запущен"));
  EXPECT_EQ(mac.run({"--check-connections"}), failed("Brivel уже запущен"));
  EXPECT_TRUE(running());
  EXPECT_TRUE(holds_lock());

  kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  const std::string lines = said();
  EXPECT_TRUE(lines.starts_with("Нет шины сеанса для значка строки меню: ")) << lines;
  // The start's own check may finish and post its report before the stop; that delivery fails
  // without a bus too and says so on a later line.
  EXPECT_NE(lines.find(
                "\nЗначок в строке меню не показан: нет шины сеанса D-Bus. Приложение работает без него.\n"
                "Brivel запущен без окна настроек: нет дисплея\n"),
            std::string::npos)
      << lines;
  close(log);
  Result<fs::path> data = profiles::user_data_dir();
  ASSERT_TRUE(data);
  struct stat lock_file {};
  ASSERT_EQ(stat((*data / "app.lock").c_str(), &lock_file), 0);
  EXPECT_EQ(lock_file.st_mode & 07777, 0600u);
  EXPECT_EQ(lock_file.st_size, 0);
}

}  // namespace
}  // namespace brivel::app
