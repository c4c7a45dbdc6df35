/*
 * Runs the privileged path with sudo and the dialog program replaced by fakes, so nothing is
 * really elevated. A test installs a fake tool runner, gives it an answer per program, calls
 * run_privileged_helper and then checks the returned text, the recorded calls and that the
 * socket's folder is gone. The two connected tests go further: their runner plays the helper over
 * the real control socket, which needs root. The remaining tests check reading the helper's
 * output, quoting the command line and building the profile without running any program.
 */
#include "operation/privileged_helper.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <regex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "control/fake_tool_runner.h"
#include "operation/control_channel.h"
#include "platform/process_facts.h"

namespace brivel::operation {
namespace {

using namespace std::chrono_literals;
using control::FakeToolRunner;
using control::ToolOutput;

// Compared as a whole with the argument after "-e". The command line reaches the script as an
// argument instead of being spliced into its text, so it needs shell quoting but no AppleScript
// quoting. Without the last clause, "do shell script" would turn line feeds into carriage returns,
// and the start line is recognised by its line feed.
constexpr char kDialogScript[] =
    "on run argv\n"
    "return do shell script (item 1 of argv) with administrator privileges without altering line endings\n"
    "end run";

// The apostrophe sends the dialog's command line through the escaping of single quotes, while sudo
// must get the same JSON untouched as one argument. The limit has to show up on both runs.
const HelperProfile kProfile{R"({"vpn_hosts":["it's"]})", 360s};

// Flattens value and error into one string, so that a single comparison covers both the outcome
// and its text. The chain puts the outer context first, as in "Не удалось запустить /usr/bin/sudo:
// нет".
std::string result_text(const Result<std::string>& result) {
  return result ? "ok: " + *result : "error: " + result.error().chain();
}

// The socket path the run passed to sudo; its folder must be gone once the run has returned.
std::filesystem::path socket_of(const FakeToolRunner::Call& call) { return call.args.back(); }

// The order of the members matters: runner_ is built before installed_ and destroyed after it, so
// the installation never refers to a dead runner.
class RunPrivilegedHelperTest : public ::testing::Test {
 protected:
  FakeToolRunner runner_;
  control::ScopedToolRunner installed_{runner_};
  std::string executable_ = platform::executable_path().value().native();
  std::string uid_ = std::to_string(getuid());
};

TEST_F(RunPrivilegedHelperTest, SudoRunsThisExecutableAsTheHelperAndItsStartLineIsRemoved) {
  // Only the first line is the start line. The later BRIVEL_RESET line belongs to the helper's
  // output and must come through.
  runner_.reply_any(kSudoProgram, FakeToolRunner::exited(0, "BRIVEL_AUTHORIZED_HELPER\nГотово\nBRIVEL_RESET\n"));
  EXPECT_EQ(result_text(run_privileged_helper("reset", kProfile, nullptr)), "ok: Готово\nBRIVEL_RESET\n");

  const std::vector<FakeToolRunner::Call> calls = runner_.calls();
  ASSERT_EQ(calls.size(), 1u);
  const std::filesystem::path socket = socket_of(calls[0]);
  // "-k" makes sudo ignore cached credentials, "-S" takes a password from standard input instead
  // of the terminal, and "--" ends sudo's options so that "--authorized-helper" goes to the
  // helper.
  EXPECT_THAT(calls[0].args, ::testing::ElementsAre("-k", "-S", "-p", "", "--", executable_, "--authorized-helper",
                                                    "reset", uid_, kProfile.json, socket.native()));
  EXPECT_EQ(calls[0].limit, 360s);
  // The six characters differ from run to run, so the path is matched by its shape.
  EXPECT_TRUE(std::regex_match(socket.native(), std::regex("/tmp/brivel-[A-Za-z0-9]{6}/control"))) << socket;
  EXPECT_FALSE(std::filesystem::exists(socket.parent_path()));
}

// Sudo's exit 1 without a start line means that the helper did not run, which is what permits the
// second attempt through the dialog.
TEST_F(RunPrivilegedHelperTest, WithoutAPasswordlessSudoTheDialogRunsTheSameCommandOnce) {
  runner_.reply_any(kSudoProgram, FakeToolRunner::exited(1, "", "sudo: a password is required\n"));
  runner_.reply_any(kDialogProgram, FakeToolRunner::exited(0, "BRIVEL_AUTHORIZED_HELPER\nГотово\n"));
  EXPECT_EQ(result_text(run_privileged_helper("check", kProfile, nullptr)), "ok: Готово\n");

  const std::vector<FakeToolRunner::Call> dialog = runner_.calls_to(kDialogProgram);
  ASSERT_EQ(dialog.size(), 1u);
  // The expected command line is built from the path sudo was given, so a match also shows that
  // both attempts share one socket.
  const std::string socket = socket_of(runner_.calls_to(kSudoProgram).at(0)).native();
  const std::string command_line = "'" + executable_ + "' '--authorized-helper' 'check' '" + uid_ +
                                   R"(' '{"vpn_hosts":["it'\''s"]}' ')" + socket + "'";
  EXPECT_THAT(dialog[0].args, ::testing::ElementsAre("-e", kDialogScript, "--", command_line));
  EXPECT_EQ(dialog[0].limit, 360s);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(socket).parent_path()));
}

// Each row pairs sudo's outcome with the dialog's. A start line, an unexplained exit 0 and a sudo
// that cannot be started are final; a plain failure exit or a signal leads to the dialog.
TEST_F(RunPrivilegedHelperTest, OutcomesOfTheSudoAndDialogRuns) {
  struct Case {
    const char* name;
    // An error here stands for a program that could not be started, unlike a run that ended with a
    // failure exit.
    Result<ToolOutput> sudo;
    std::optional<Result<ToolOutput>> dialog;  // none: the dialog must not run
    std::string expected;
  };
  // In the first row the error text comes first and the output left after the start line follows
  // it. In the last row the dialog's output is returned as it is, since a start line is not
  // required there.
  const std::vector<Case> cases{
      {"helper failed after its start line",
       FakeToolRunner::exited(1, "BRIVEL_AUTHORIZED_HELPER\nШаг 1\n", "Неизвестный режим\n"), std::nullopt,
       "error: Операция Brivel (exit status: 1): Неизвестный режим\nШаг 1"},
      {"something else answered and exited 0", FakeToolRunner::exited(0, "hello\n"), std::nullopt,
       "error: Обработчик Brivel не подтвердил запуск. Повторное выполнение отменено"},
      {"sudo cannot be started", fail(Error::message("нет").context("Не удалось запустить /usr/bin/sudo")),
       std::nullopt, "error: Не удалось запустить /usr/bin/sudo: нет"},
      {"the user cancels the dialog", FakeToolRunner::exited(1, "", "sudo: a password is required\n"),
       FakeToolRunner::exited(1, "", "0:120: execution error: User canceled. (-128)\n"),
       "error: Запрос администратора (exit status: 1): 0:120: execution error: User canceled. (-128)"},
      {"sudo killed by a signal, the dialog output has no start line", FakeToolRunner::killed_by(9),
       FakeToolRunner::exited(0, "plain\n"), "ok: plain\n"},
  };
  for (const Case& c : cases) {
    // A new runner for each row hides the fixture's one, so the counts below cover this row alone.
    FakeToolRunner runner;
    control::ScopedToolRunner installed(runner);
    if (c.sudo) {
      runner.reply_any(kSudoProgram, *c.sudo);
    } else {
      runner.fail_any(kSudoProgram, c.sudo.error());
    }
    // The first dereference opens the optional and the second the Result, so a row must not hold a
    // failed Result for the dialog.
    if (c.dialog) runner.reply_any(kDialogProgram, **c.dialog);
    EXPECT_EQ(result_text(run_privileged_helper("check", kProfile, nullptr)), c.expected) << c.name;
    EXPECT_EQ(runner.calls_to(kDialogProgram).size(), c.dialog ? 1u : 0u) << c.name;
    // at(0) throws when sudo was not called, so every row also requires a sudo call, even one that
    // failed to start.
    EXPECT_FALSE(std::filesystem::exists(socket_of(runner.calls_to(kSudoProgram).at(0)).parent_path())) << c.name;
  }
}

// No answer is set for either program. The empty call list shows that the cancel is noticed before
// sudo is tried.
TEST_F(RunPrivilegedHelperTest, ACallerAlreadyCancelledCreatesNothing) {
  auto cancel = std::make_shared<control::CancelToken>();
  cancel->cancel();
  // The token is placed in the caller's context as well as passed as the argument below.
  const control::OperationContextGuard caller = control::enter_operation_context({cancel, std::nullopt, std::nullopt});
  EXPECT_EQ(result_text(run_privileged_helper("check", kProfile, cancel)), "error: Операция отменена");
  EXPECT_TRUE(runner_.calls().empty());
}

TEST_F(RunPrivilegedHelperTest, TheCallersDeadlineDoesNotBoundTheHelperAndComesBackAfterwards) {
  // The answer takes 300 ms while the caller's context allows 100 ms, so a run bound by that
  // deadline could not return "ok".
  runner_.reply_any(kSudoProgram, FakeToolRunner::exited(0, "BRIVEL_AUTHORIZED_HELPER\nok\n"), 300ms);
  const control::OperationContextGuard caller = control::enter_operation_context(control::fresh_operation_context(100ms));
  EXPECT_EQ(result_text(run_privileged_helper("check", kProfile, nullptr)), "ok: ok\n");
  // This failure is the wanted result: the caller's expired deadline is in force again once the
  // run has returned.
  EXPECT_EQ(control::check_operation().error().chain(), "Истекло время операции");
}

TEST_F(RunPrivilegedHelperTest, ACancelBeforeTheHelperConnectsEndsTheSudoRun) {
  // Sudo gives no answer, so the run can end early only through the cancel.
  runner_.hang_any(kSudoProgram);
  auto cancel = std::make_shared<control::CancelToken>();
  control::MonotonicClock::time_point cancelled_at;
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    // Taken before cancel(), so the measured time includes the whole reaction to it.
    cancelled_at = control::MonotonicClock::now();
    cancel->cancel();
  });
  const Result<std::string> result = run_privileged_helper("check", kProfile, cancel);
  // Measured before the join, so the end of the thread is not counted.
  const auto took = control::MonotonicClock::now() - cancelled_at;
  canceller.join();
  EXPECT_EQ(result_text(result), "error: Операция отменена");
  EXPECT_TRUE(runner_.calls_to(kDialogProgram).empty());
  // About 40 ms by design; the bound only says the run did not wait out its limit.
  EXPECT_LT(took, 5s);
  std::cout << "cancelled run ended after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
}

// Plays the helper inside the sudo run: connects to the socket (as root, like the real helper), then
// does what the test says. Needs root for the peer check to accept it.
class HelperPlayingRunner final : public control::ToolRunner {
 public:
  using Play = std::function<Result<ToolOutput>(int socket_fd)>;
  // Play gets a connected descriptor that it must not close or keep: run() owns it and closes it
  // when Play returns.
  explicit HelperPlayingRunner(Play play) : play_(std::move(play)) {}

  // For sudo it connects and lets play_ decide the outcome. Any other program succeeds at once
  // with "dialog", so an unwanted retry shows up as a wrong result and an extra entry in programs_
  // instead of a hang.
  Result<ToolOutput> run(std::string_view program, const std::vector<std::string>& args,
                         std::chrono::seconds) override {
    // Held while play_ runs, and the mutex is not recursive, so a Play that called programs() or
    // socket_path() would deadlock.
    std::lock_guard lock(mutex_);
    programs_.emplace_back(program);
    if (program != kSudoProgram) return FakeToolRunner::exited(0, "dialog\n");
    // The helper's command ends with the socket path. It is stored before connecting, so the test
    // can check the folder even if the connect fails.
    socket_path_ = args.back();
    Result<UniqueFd> socket_fd = connect_control_socket(args.back());
    if (!socket_fd) return fail(socket_fd.error());
    return play_(socket_fd->get());
  }
  std::vector<std::string> programs() const {
    std::lock_guard lock(mutex_);
    return programs_;
  }
  std::filesystem::path socket_path() const {
    std::lock_guard lock(mutex_);
    return socket_path_;
  }

 private:
  Play play_;
  mutable std::mutex mutex_;
  std::vector<std::string> programs_;
  std::filesystem::path socket_path_;
};

// Bytes read until the stream ends.
std::string read_all(int fd) {
  // Returns once the other side has closed its end; a read error ends the loop in the same way.
  std::string bytes;
  char byte = 0;
  while (read(fd, &byte, 1) == 1) bytes += byte;
  return bytes;
}

// An exit 1 without a start line would normally open the dialog. Here the helper has connected, so
// it may already have acted, and the run must end with an error instead.
TEST(RunPrivilegedHelperConnected, AConnectedHelperIsNeverStartedASecondTime) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: the accept thread serves only a root peer";
  std::string received;
  HelperPlayingRunner runner([&](int fd) -> Result<ToolOutput> {
    char byte = 0;
    // Blocks until the application has sent its "G", so the connection is known to be accepted
    // before the failure is returned.
    if (read(fd, &byte, 1) == 1) received += byte;
    return FakeToolRunner::exited(1, "", "sudo: something failed late\n");
  });
  control::ScopedToolRunner installed(runner);
  EXPECT_EQ(result_text(run_privileged_helper("check", kProfile, nullptr)),
            "error: Обработчик запущен; повторная авторизация запрещена");
  EXPECT_EQ(received, "G");
  EXPECT_THAT(runner.programs(), ::testing::ElementsAre(kSudoProgram));
  EXPECT_FALSE(std::filesystem::exists(runner.socket_path().parent_path()));
}

// The order is fixed by the reads: "G" arrives, the token is cancelled, "C" arrives, the stream
// closes, and only then does the sudo run end with the helper's own error.
TEST(RunPrivilegedHelperConnected, ACancelAfterTheHelperConnectedIsSentToItAndTheRunWaitsForIt) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: the accept thread serves only a root peer";
  auto cancel = std::make_shared<control::CancelToken>();
  std::string received;
  // Starts as false, so the test also fails if the play does not get as far as the check.
  bool context_clear = false;
  HelperPlayingRunner runner([&](int fd) -> Result<ToolOutput> {
    char byte = 0;
    // Waiting for "G" places the cancel after the accept; an earlier one would end the sudo run
    // itself.
    if (read(fd, &byte, 1) == 1) received += byte;
    cancel->cancel();
    received += read_all(fd);  // "C", then the application closes its end
    // Checked after the cancel has taken effect, so a context still tied to the token would fail
    // here.
    context_clear = control::check_operation().has_value();
    return FakeToolRunner::exited(1, "BRIVEL_AUTHORIZED_HELPER\n", "Операция отменена\n");
  });
  control::ScopedToolRunner installed(runner);
  EXPECT_EQ(result_text(run_privileged_helper("on", kProfile, cancel)),
            "error: Операция Brivel (exit status: 1): Операция отменена");
  EXPECT_EQ(received, "GC");
  EXPECT_TRUE(context_clear) << "after the connect, a cancel must not kill the sudo run";
  EXPECT_FALSE(std::filesystem::exists(runner.socket_path().parent_path()));
}

// The function has three answers: a result, a final error, or none when sudo did not get as far as
// the helper.
TEST(ReadHelperResult, StartLineDecidesBetweenResultAndDialog) {
  struct Case {
    const char* name;
    ToolOutput output;
    std::optional<std::string> expected;  // none: retry through the dialog
  };
  // Without a complete start line the exit decides: exit 0 is an error, while a failure exit or a
  // signal gives none. A missing line feed is enough to make the start line incomplete.
  const std::vector<Case> cases{
      {"success", FakeToolRunner::exited(0, "BRIVEL_AUTHORIZED_HELPER\nA\n"), "ok: A\n"},
      {"start line only", FakeToolRunner::exited(0, "BRIVEL_AUTHORIZED_HELPER\n"), "ok: "},
      {"failure after the start line", FakeToolRunner::exited(1, "BRIVEL_AUTHORIZED_HELPER\n", "E\n"),
       "error: Операция Brivel (exit status: 1): E"},
      {"sudo refused", FakeToolRunner::exited(1, "", "sudo: a password is required\n"), std::nullopt},
      {"sudo killed", FakeToolRunner::killed_by(15), std::nullopt},
      {"start line without its line feed",
       FakeToolRunner::exited(0, "BRIVEL_AUTHORIZED_HELPER"),
       "error: Обработчик Brivel не подтвердил запуск. Повторное выполнение отменено"},
  };
  for (const Case& c : cases) {
    const std::optional<Result<std::string>> result = read_helper_result(c.output);
    // Both sides are optional strings, so none equals only none and cannot be mistaken for an
    // empty result.
    EXPECT_EQ(result ? std::optional(result_text(*result)) : std::nullopt, c.expected) << c.name;
  }
}

// A quote inside a word closes the quoting, adds an escaped quote and opens it again, so it's
// becomes 'it'\''s'. An empty word becomes '' and so still counts as an argument, and $HOME stays
// unexpanded.
TEST(ShellQuoteWords, OnlySingleQuotesAreEscaped) {
  EXPECT_THAT(shell_quote_words({"it's", "a b $HOME", "", "''"}),
              ::testing::ElementsAre(R"('it'\''s')", "'a b $HOME'", "''", R"(''\'''\''')"));
}

TEST(HelperProfile, CompactJsonAndALimitThatGrowsWithTheProfile) {
  const HelperProfile standard = helper_profile(config::default_config());
  EXPECT_EQ(standard.limit, 360s);
  // Compared as text, so the order of the keys, the null for an unset service and the absence of
  // spaces are all fixed.
  EXPECT_EQ(standard.json,
            R"({"vpn_service":null,"vpn_hosts":[],"corporate_resources":[],"dns_resolver":"1.1.1.1",)"
            R"("connection_timeout_seconds":180})");
  config::Config bigger = config::default_config();
  bigger.vpn_hosts = {"a.example", "b.example", "c.example"};
  bigger.corporate_resources = {"wiki.corp", "git.corp"};
  bigger.connection_timeout_seconds = 60;
  // The timeout is 120 s shorter than the default, but with five more entries the limit falls by
  // only 60 s, from 360 s to 300 s.
  EXPECT_EQ(helper_profile(bigger).limit, 300s);
}

}  // namespace
}  // namespace brivel::operation
