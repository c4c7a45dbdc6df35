// The dispatcher, helper and daemon roles of the real executable, run as child processes: argument checks,
// rights, the control channel's handshake against an application end played under another uid.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "control/tool_runner.h"
#include "operation/channel_test_support.h"
#include "operation/control_channel.h"
#include "platform/test_sysroot.h"

namespace brivel::app {
namespace {

constexpr char kUsage[] =
    "Используйте --diagnose, --version, --autostart-status, --autostart on|off, --test-authorization, "
    "--test-notification, --check-connections, --settings или запустите приложение без аргументов";
constexpr char kCheckLine[] = "Подтверждение администратора работает. VPN-подключения не изменялись.\n";

struct Outcome {
  std::string out;
  std::string err;
  int exit = -1;
  bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& stream, const Outcome& run) {
  return stream << "{out: \"" << run.out << "\", err: \"" << run.err << "\", exit: " << run.exit << "}";
}

class HelperRoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the helper and the daemon refuse anyone else";
    sysroot_.copy_program("/usr/bin/env", "/usr/bin/env");
  }

  // Runs the program with `args`; `env` words (NAME=value) and `prefix` words (a program that
  // starts it, such as setpriv) come first. SUDO_UID of whoever runs the tests is never passed on.
  Outcome run(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
          const std::vector<std::string>& prefix = {}) {
    std::vector<std::string> words{"-u", "SUDO_UID"};
    words.insert(words.end(), env.begin(), env.end());
    words.insert(words.end(), prefix.begin(), prefix.end());
    words.emplace_back(BRIVEL_EXECUTABLE);
    words.insert(words.end(), args.begin(), args.end());
    Result<control::ToolOutput> output = control::run_tool("/usr/bin/env", words, std::chrono::seconds(20));
    if (!output) return Outcome{"", output.error().chain(), -1};
    return Outcome{output->out, output->err, WIFEXITED(output->status) ? WEXITSTATUS(output->status) : -1};
  }

  platform::TestSysroot sysroot_;
};

Outcome failed(std::string err, std::string out = {}) { return Outcome{std::move(out), std::move(err) + "\n", 1}; }
Outcome printed(std::string out) { return Outcome{std::move(out), "", 0}; }

TEST_F(HelperRoleTest, ArgumentsAndModes) {
  struct Case {
    std::vector<std::string> args;
    Outcome expected;
  };
  const std::vector<Case> cases{
      {{"--helper", "check", "501"}, printed(kCheckLine)},
      {{"--helper", "check", "+501", "not read"}, printed(kCheckLine)},
      {{"--authorized-helper", "check"}, failed("Не указан UID", "BRIVEL_AUTHORIZED_HELPER\n")},
      {{"--helper", "check", "500"}, failed("Нужна обычная учётная запись macOS")},
      {{"--helper", "check", ""}, failed("cannot parse integer from empty string")},
      {{"--helper", "check", "-501"}, failed("invalid digit found in string")},
      {{"--helper", "check", "501 "}, failed("invalid digit found in string")},
      {{"--helper", "check", "+"}, failed("invalid digit found in string")},
      {{"--helper", "check", "4294967296"}, failed("number too large to fit in target type")},
      {{"--helper", "Power-On", "501"}, failed("Неизвестный режим")},
      // The joint modes are registered and take a profile fit for a switch before anything else.
      {{"--helper", "on", "501"}, failed("Нет профиля")},
      {{"--helper", "join", "501",
        R"({"vpn_service":null,"vpn_hosts":[],"corporate_resources":[],"dns_resolver":"1.1.1.1","connection_timeout_seconds":30})"},
       failed("Настройте профиль: добавьте VPN-сервер подключения Cisco")},
      {{"--helper", "power-on", "501"}, failed("Не удалось подготовить каталог /Library/Application Support/Brivel Routing: No such file or directory (os error 2)")},
      {{"--authorized-helper", "check", "501", "{}", "/nonexistent/control"},
       failed("Канал управления закрыт; операция отменена: No such file or directory (os error 2)",
              "BRIVEL_AUTHORIZED_HELPER\n")},
      {{"--domain-routing-daemon"}, failed("Не указан UID")},
      {{"--domain-routing-daemon", "500"}, failed("Нужна обычная учётная запись macOS")},
      {{"--domain-routing-daemon", "x"}, failed("invalid digit found in string")},
      {{"--domain-routing-daemon", "+501"},
       failed("Не удалось подготовить каталог /Library/Application Support/Brivel Routing: No such file or directory (os error 2)")},
      // The dispatch itself: words that are not UTF-8 stop the run before any option is looked at.
      {{"--verbose"}, failed(kUsage)},
      {{"--Version"}, failed(kUsage)},
      {{"-h"}, failed(kUsage)},
      {{"--version", "\xff"}, failed("Аргумент 2 не в кодировке UTF-8")},
      {{"--helper", "check", "501", "{\"vpn_hosts\":[\"\xc3\x28\"]}"}, failed("Аргумент 4 не в кодировке UTF-8")},
      {{"--\xe9"}, failed("Аргумент 1 не в кодировке UTF-8")},
      {{"--autostart"}, failed("Используйте --autostart on или --autostart off")},
      {{"--autostart", "ON"}, failed("Используйте --autostart on или --autostart off")},
      {{"--version", "ignored"}, printed("Brivel v0.2.44\n")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run(c.args), c.expected) << ::testing::PrintToString(c.args);
  }
}

TEST_F(HelperRoleTest, AnOrdinaryUserGetsNoStartLineAndNoDaemon) {
  sysroot_.copy_program("/usr/bin/setpriv", "/usr/bin/setpriv");
  const std::vector<std::string> as_nobody{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  EXPECT_EQ(run({"--authorized-helper", "check", "501"}, {}, as_nobody),
            failed("Изменение сети требует прав администратора"));
  EXPECT_EQ(run({"--domain-routing-daemon", "501"}, {}, as_nobody), failed("Служба требует прав администратора"));
}

// Under sudo the uid word must be that of the user who ran sudo (or root's), checked before any
// socket is touched: otherwise a user allowed to sudo the program could name another user's live
// control channel and act for them.
TEST_F(HelperRoleTest, UnderSudoTheHelperActsOnlyForTheUserWhoRanSudo) {
  const std::string refused = "UID не совпадает с пользователем, запустившим sudo";
  EXPECT_EQ(run({"--helper", "check", "501"}, {"SUDO_UID=502"}), failed(refused));
  EXPECT_EQ(run({"--helper", "check", "501"}, {"SUDO_UID=501"}), printed(kCheckLine));
  EXPECT_EQ(run({"--helper", "check", "501"}, {"SUDO_UID=0"}), printed(kCheckLine));

  // Another user's channel: refused before connecting, so its owner sees nobody at all.
  operation::testing::OpenFolder folder;
  const std::filesystem::path socket = folder.path() / "control";
  Result<platform::UniqueFd> listener = operation::listen_control_socket(socket);
  ASSERT_TRUE(listener) << listener.error().chain();
  EXPECT_EQ(run({"--authorized-helper", "check", "501", "{}", socket.string()}, {"SUDO_UID=502"}),
            failed(refused, "BRIVEL_AUTHORIZED_HELPER\n"));
  EXPECT_EQ(accept4(listener->get(), nullptr, nullptr, SOCK_CLOEXEC), -1);
  EXPECT_EQ(errno, EAGAIN);

  // The caller's own channel.
  const std::string own = (folder.path() / "own").string();
  auto application = operation::testing::listen_as(501, own, 'G');
  ASSERT_TRUE(operation::testing::wait_ready(application));
  EXPECT_EQ(run({"--authorized-helper", "check", "501", "{}", own}, {"SUDO_UID=501"}),
            printed(std::string("BRIVEL_AUTHORIZED_HELPER\n") + kCheckLine));
  EXPECT_EQ(operation::testing::collect(application), "|E");
}

TEST_F(HelperRoleTest, ControlChannelHandshake) {
  struct Case {
    const char* name;
    uid_t application_uid;
    char first_byte;  // 0: sends nothing; 'X': closes at once
    std::string mode;
    Outcome expected;
    std::optional<std::string> application_saw;  // what came back on the channel; none: not checked
  };
  const std::string start = "BRIVEL_AUTHORIZED_HELPER\n";
  const std::vector<Case> cases{
      {"started", 501, 'G', "check", printed(start + kCheckLine), "|E"},
      {"unknown mode after the handshake", 501, 'G', "Power-On", failed("Неизвестный режим", start), "|E"},
      {"cancelled before the start", 501, 'C', "check", failed("Операция отменена до запуска", start), "|E"},
      {"closed before the start", 501, 'X', "check", failed("failed to fill whole buffer", start), ""},
      {"silent for 2 s", 501, 0, "check", failed("Resource temporarily unavailable (os error 11)", start), "|E"},
      {"another user's channel", 502, 'G', "check", failed("UID канала управления не совпадает", start),
       std::nullopt},
  };
  for (const Case& c : cases) {
    operation::testing::OpenFolder folder;
    const std::string socket = (folder.path() / "control").string();
    auto application = operation::testing::listen_as(c.application_uid, socket, c.first_byte);
    ASSERT_TRUE(operation::testing::wait_ready(application)) << c.name;
    EXPECT_EQ(run({"--authorized-helper", c.mode, "501", "{}", socket}), c.expected) << c.name;
    const std::string saw = operation::testing::collect(application);
    // The helper may leave before the unread "G" arrives; its end then reads as a reset.
    if (c.application_saw) {
      EXPECT_EQ(saw, *c.application_saw) << c.name;
    }
  }
}

}  // namespace
}  // namespace brivel::app
