/*
 * Runs real shells and sleeps through run_tool and checks what comes back: outputs, raw wait
 * status, error texts and which processes are left. The fixture places the programs in a simulated
 * Mac, and scripts write their pids to a file there so that a test can look for survivors after a
 * limit or a cancel. Its teardown then checks that the test process has no child left. The plain
 * tests at the end need no process: they feed hand-built statuses and bytes to
 * describe_wait_status and tool_output_text.
 */
#include "control/tool_runner.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "control/operation_context.h"
#include "platform/test_sysroot.h"

namespace brivel::control {
namespace {

using namespace std::chrono_literals;

// True once the process has ended (gone, or a zombie waiting for whoever adopted it).
bool has_ended(pid_t pid) {
  // The state letter follows the command name, which stands in parentheses and may itself hold
  // spaces or parentheses; hence the search for the last ')'. In "42 (sh) Z 1" the letter is two
  // places after it.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  const std::size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// SIGKILL is delivered asynchronously; allow the processes a generous moment to die.
bool all_ended(const std::vector<pid_t>& pids) {
  const auto until = MonotonicClock::now() + 5s;
  for (;;) {
    // Tested before the clock, so the pids get a last look even when the time has just run out.
    if (std::all_of(pids.begin(), pids.end(), has_ended)) return true;
    if (MonotonicClock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
}

class ToolRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // run_tool opens its program beneath the simulated Mac, so the shell must be copied in.
    // Nothing changes the child's root, though: tools a script calls, such as head or grep, are
    // the host's, and the pid file is passed by its host path.
    sysroot_.copy_program("/bin/sh", "/bin/sh");
    sysroot_.copy_program("/bin/sleep", "/bin/sleep");
    pid_file_ = (sysroot_.root() / "pids").string();
  }
  void TearDown() override {
    // Every run reaps its own child.
    int status = 0;
    // -1 means there is no child at all. 0 would be a child still running and a pid would be a
    // zombie, either one left behind by a run.
    EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1);
  }

  Result<ToolOutput> sh(const std::string& script, std::chrono::seconds limit = 12s) {
    // After -c and the script, "sh" becomes $0 and the pid file $1.
    return run_tool("/bin/sh", {"-c", script, "sh", pid_file_}, limit);
  }
  // The pids a script wrote into "$1".
  std::vector<pid_t> recorded_pids() const {
    // A file not written yet gives an empty list, which the cancel test polls on and the
    // stopped-context test expects.
    std::ifstream in(pid_file_);
    std::vector<pid_t> pids;
    for (pid_t pid = 0; in >> pid;) pids.push_back(pid);
    return pids;
  }

  platform::TestSysroot sysroot_;
  std::string pid_file_;
};

// One string for either result, so a run that ended normally where an error was expected shows its
// status in the failed comparison.
std::string outcome(const Result<ToolOutput>& result) {
  if (!result) return result.error().chain();
  return describe_wait_status(result->status);
}

TEST_F(ToolRunnerTest, CollectsBothOutputsAndTheStatus) {
  Result<ToolOutput> result = sh("printf 'out\\n'; printf err >&2; exit 3");
  ASSERT_TRUE(result) << result.error().chain();
  EXPECT_EQ(result->out, "out\n");
  EXPECT_EQ(result->err, "err");
  EXPECT_EQ(describe_wait_status(result->status), "exit status: 3");
  EXPECT_FALSE(result->success());
}

// Covers two stages of failure: a missing program stops at open_program, before any child exists,
// while the garbage file gets as far as the exec, whose errno comes back through `exec_error`.
// display() gives the outer context alone, chain() the cause as well.
TEST_F(ToolRunnerTest, StartFailuresNameTheProgramAndTheCause) {
  std::ofstream(sysroot_.path("/bin/garbage")) << "not a program\n";
  // Without the execute bit the exec would be refused for its permissions, not with ENOEXEC for
  // its format.
  chmod(sysroot_.path("/bin/garbage").c_str(), 0755);

  Result<ToolOutput> missing = run_tool("/sbin/route", {"-n", "get", "default"}, 12s);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "Не удалось запустить /sbin/route");
  EXPECT_NE(missing.error().chain().find("Нет программы /sbin/route"), std::string::npos) << missing.error().chain();

  Result<ToolOutput> broken = run_tool("/bin/garbage", {}, 12s);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().display(), "Не удалось запустить /bin/garbage");
  EXPECT_EQ(broken.error().os_error(), ENOEXEC) << broken.error().chain();
}

// Only a file inside the simulated Mac is started, from the descriptor that was checked: an entry
// that links to a host program fails to start; a link inside the Mac and a script both run.
TEST_F(ToolRunnerTest, StartsOnlyFilesInsideTheSimulatedMac) {
  std::filesystem::create_directories(sysroot_.path("/usr/sbin"));
  std::filesystem::create_directories(sysroot_.path("/sbin"));
  // The link's target exists on the host but not in the simulated Mac, where this lookup has to
  // stay.
  std::filesystem::create_symlink("/usr/bin/id", sysroot_.path("/usr/sbin/netstat"));
  Result<ToolOutput> host = run_tool("/usr/sbin/netstat", {"-u"}, 12s);
  ASSERT_FALSE(host) << host->out;
  // Comparing the position with the prefix's length, both in bytes, proves that the cause follows
  // the context directly.
  EXPECT_EQ(host.error().chain().find("Нет программы /usr/sbin/netstat в имитации Mac"), std::string(
      "Не удалось запустить /usr/sbin/netstat: ").size()) << host.error().chain();

  // The script is started from a descriptor, so its interpreter gets /dev/fd/N as the script's
  // name and $0 shows that, not the path asked for. This takes the second exec in exec_child, with
  // close-on-exec cleared.
  std::ofstream(sysroot_.path("/sbin/route")) << "#!/bin/sh\necho \"script $0 $1\"\n";
  chmod(sysroot_.path("/sbin/route").c_str(), 0755);
  std::filesystem::create_symlink("/sbin/route", sysroot_.path("/usr/sbin/scutil"));
  for (const char* program : {"/sbin/route", "/usr/sbin/scutil"}) {
    Result<ToolOutput> script = run_tool(program, {"-n"}, 12s);
    ASSERT_TRUE(script) << script.error().chain();
    EXPECT_TRUE(script->out.starts_with("script /dev/fd/")) << script->out;
    EXPECT_TRUE(script->out.ends_with(" -n\n")) << script->out;
  }
}

TEST_F(ToolRunnerTest, KeepsExactlyTheFirstMebibyteOfALargerOutput) {
  // 1,572,864 bytes are half a mebibyte over the cap. "done" on the error output shows the surplus
  // was drained: otherwise head would block on a full pipe and the script would never get to the
  // echo.
  Result<ToolOutput> result = sh("yes abcdefg | head -c 1572864; echo done >&2");
  ASSERT_TRUE(result) << result.error().chain();
  ASSERT_EQ(result->out.size(), 1'048'576u);
  std::string expected;
  while (expected.size() < 1'048'576u) expected += "abcdefg\n";
  // The line is 8 bytes and 1,048,576 / 8 = 131,072, so the loop already ends on the exact size.
  expected.resize(1'048'576u);
  // Compared as a bool so that a mismatch does not print two strings of a mebibyte each.
  EXPECT_TRUE(result->out == expected);
  EXPECT_EQ(result->err, "done\n");
  EXPECT_TRUE(result->success());
}

TEST_F(ToolRunnerTest, StandardInputIsAtEndOfFile) {
  // read returns 1 at end of file. On an inherited terminal it would block until the limit.
  Result<ToolOutput> result = sh("read line; echo \"read=$?\"");
  ASSERT_TRUE(result) << result.error().chain();
  EXPECT_EQ(result->out, "read=1\n");
}

TEST_F(ToolRunnerTest, LeavesOutTheNamedVariablesOnly) {
  ASSERT_EQ(setenv("SUDO_UID", "502", 1), 0);
  ASSERT_EQ(setenv("SUDO_USER", "someone", 1), 0);
  // Holds the prefix, but not at its start, so it must survive the filter; grep matches it in both
  // runs.
  ASSERT_EQ(setenv("NOT_SUDO_UID", "kept", 1), 0);
  const std::string script = "env | grep SUDO_ | sort";
  Result<ToolOutput> filtered = run_tool("/bin/sh", {"-c", script}, 12s, {"SUDO_"});
  Result<ToolOutput> whole = run_tool("/bin/sh", {"-c", script}, 12s);
  // Removed before the assertions on the results, which return early on failure and would leave
  // the variables to later tests.
  unsetenv("SUDO_UID");
  unsetenv("SUDO_USER");
  unsetenv("NOT_SUDO_UID");
  ASSERT_TRUE(filtered && whole);
  EXPECT_EQ(filtered->out, "NOT_SUDO_UID=kept\n");
  EXPECT_EQ(whole->out, "NOT_SUDO_UID=kept\nSUDO_UID=502\nSUDO_USER=someone\n");
}

TEST_F(ToolRunnerTest, OwnLimitKillsTheWholeGroup) {
  const auto start = MonotonicClock::now();
  // The shell records itself and its background sleep, then waits, so both are alive when the
  // second is up. Both share the group that kill_group signals.
  Result<ToolOutput> result = sh("echo $$ > \"$1\"; sleep 30 & echo $! >> \"$1\"; wait", 1s);
  EXPECT_EQ(outcome(result), "Истекло время ожидания /bin/sh");
  EXPECT_LT(MonotonicClock::now() - start, 10s);
  const std::vector<pid_t> pids = recorded_pids();
  ASSERT_EQ(pids.size(), 2u);
  EXPECT_TRUE(all_ended(pids));
}

TEST_F(ToolRunnerTest, BackgroundChildHoldingThePipeRunsIntoTheLimit) {
  // The shell exits at once, but sleep has inherited the pipes' write ends, so they never reach
  // end of file and wait_for goes on to the deadline. The group must still be killed although its
  // leader has been reaped by then.
  Result<ToolOutput> result = sh("sleep 30 & echo $! > \"$1\"", 1s);
  EXPECT_EQ(outcome(result), "Истекло время ожидания /bin/sh");
  const std::vector<pid_t> pids = recorded_pids();
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_TRUE(all_ended(pids));
}

TEST_F(ToolRunnerTest, ContextBoundsTheRun) {
  // The shortest bound is 1 s in each case, and the text tells which one ended the run. In the
  // second case wait_for asks check_operation before comparing its own deadline, so the
  // operation's message is expected, without a program name.
  const struct {
    const char* name;
    std::optional<MonotonicClock::duration> tool_limit;
    std::optional<MonotonicClock::duration> deadline_in;
    std::chrono::seconds limit;
    const char* expected;
  } cases[] = {
      {"tool limit below the call's", 1s, std::nullopt, 12s, "Истекло время ожидания /bin/sleep"},
      {"operation deadline first", std::nullopt, 1s, 12s, "Истекло время операции"},
      {"call's own limit first", 30s, 60s, 1s, "Истекло время ожидания /bin/sleep"},
  };
  for (const auto& c : cases) {
    OperationContext context;
    context.tool_limit = c.tool_limit;
    // Turned into an instant here, since time spent on earlier cases would otherwise count against
    // it.
    if (c.deadline_in) context.deadline = MonotonicClock::now() + *c.deadline_in;
    OperationContextGuard guard = enter_operation_context(context);
    const auto start = MonotonicClock::now();
    EXPECT_EQ(outcome(run_tool("/bin/sleep", {"30"}, c.limit)), c.expected) << c.name;
    // Below both the 12 s limit and the 30 s sleep, so passing means the 1 s bound took effect.
    EXPECT_LT(MonotonicClock::now() - start, 8s) << c.name;
  }
}

TEST_F(ToolRunnerTest, CancelEndsTheRunAndKillsTheGroup) {
  OperationContext context;
  context.cancel = std::make_shared<CancelToken>();
  OperationContextGuard guard = enter_operation_context(context);
  MonotonicClock::time_point cancelled_at{};
  // Cancelling earlier could stop the shell before both pids are on file, leaving nothing to
  // check. The 10 s cap stays under the run's 12 s limit, so a stuck script still ends by cancel.
  std::thread canceller([&] {
    // Cancel once the script has recorded its processes.
    const auto until = MonotonicClock::now() + 10s;
    while (recorded_pids().size() < 2 && MonotonicClock::now() < until) std::this_thread::sleep_for(5ms);
    cancelled_at = MonotonicClock::now();
    context.cancel->cancel();
  });
  Result<ToolOutput> result = sh("sleep 30 & echo $! > \"$1\"; echo $$ >> \"$1\"; wait");
  const auto ended_at = MonotonicClock::now();
  // Joined before `cancelled_at` is read: the other thread writes it, and the join orders that
  // write before the comparison.
  canceller.join();
  EXPECT_EQ(outcome(result), "Операция отменена");
  // The design bound is 40 ms; this one only has to survive slow sanitizer builds.
  EXPECT_LT(ended_at - cancelled_at, 1s);
  EXPECT_TRUE(all_ended(recorded_pids()));
}

TEST_F(ToolRunnerTest, StoppedContextStartsNothing) {
  OperationContext context;
  context.cancel = std::make_shared<CancelToken>();
  context.cancel->cancel();
  OperationContextGuard guard = enter_operation_context(context);
  // run_tool checks the context before it opens or spawns anything; the missing pid file confirms
  // that no script ran.
  EXPECT_EQ(outcome(sh("echo $$ > \"$1\"")), "Операция отменена");
  EXPECT_TRUE(recorded_pids().empty());
}

TEST_F(ToolRunnerTest, ReportsASignalledProgram) {
  // A death by signal is still a result and not an error, so the text comes from the status.
  EXPECT_EQ(outcome(sh("kill -9 $$")), "signal: 9 (SIGKILL)");
}

TEST(DescribeWaitStatus, UsesThePlatformWording) {
  // Raw Linux wait statuses: the exit code sits in bits 8 to 15, a signal in the low 7 bits, and
  // 0x80 marks a core dump. SIGABRT | 0x80 is 0x86: signal 6 with a dump.
  const struct {
    int status;
    const char* text;
  } cases[] = {
      {0, "exit status: 0"},
      {1 << 8, "exit status: 1"},
      {255 << 8, "exit status: 255"},
      {SIGKILL, "signal: 9 (SIGKILL)"},
      {SIGABRT | 0x80, "signal: 6 (SIGABRT) (core dumped)"},
      {SIGTERM, "signal: 15 (SIGTERM)"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe_wait_status(c.status), c.text) << c.status;
}

TEST(ToolOutputText, FailureNamesProgramStatusAndTrimmedOutputs) {
  // Fields are in the order out, err, status, yet the message puts err first. In the fifth case
  // U+00A0 and U+2003 are trimmed around x; in the last the replacement character is not white
  // space and stays.
  const struct {
    ToolOutput output;
    const char* expected;
  } cases[] = {
      {{"", "x", 1 << 8}, "/sbin/route (exit status: 1): x"},
      {{"", "", 1 << 8}, "/sbin/route (exit status: 1): "},
      {{"  out\n", "\n err \t\n", 2 << 8}, "/sbin/route (exit status: 2): err\nout"},
      {{"out only\n", " \n", 2 << 8}, "/sbin/route (exit status: 2): out only"},
      {{"\xC2\xA0x\xE2\x80\x83", "", SIGKILL}, "/sbin/route (signal: 9 (SIGKILL)): x"},
      {{"bad \xFF", "", 1 << 8}, "/sbin/route (exit status: 1): bad \xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    Result<std::string> text = tool_output_text("/sbin/route", c.output);
    ASSERT_FALSE(text) << c.expected;
    EXPECT_EQ(text.error().chain(), c.expected);
    // Holds for the two-line detail "err\nout" too: the newline does not split the error.
    EXPECT_EQ(text.error().sentences().size(), 1u);
  }
}

TEST(ToolOutputText, SuccessIsTheUntrimmedOutputWithBadBytesReplaced) {
  // Literals such as "a\xFF" "b" are split because a hex escape takes every hex digit that
  // follows, and b is one.
  const struct {
    std::string out;
    std::string expected;
  } cases[] = {
      {" text \n", " text \n"},
      {"", ""},
      {"Привет", "Привет"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      // A truncated sequence is one replacement; a byte that cannot start one is one each.
      {"\xE2\x82" "x", "\xEF\xBF\xBD" "x"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF0\x9F\x98\x80 \xF0\x9F", "\xF0\x9F\x98\x80 \xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    // The error output is filled to show that a successful run leaves it out of the text.
    Result<std::string> text = tool_output_text("/bin/echo", ToolOutput{c.out, "ignored", 0});
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, c.expected);
  }
}

TEST_F(ToolRunnerTest, RunToolTextReturnsOutputOrTheFailure) {
  Result<std::string> ok = run_tool_text("/bin/sh", {"-c", "echo hello"});
  ASSERT_TRUE(ok) << ok.error().chain();
  EXPECT_EQ(*ok, "hello\n");
  // Exit status 4 takes the failure path, where the newline echo adds is trimmed, unlike in the
  // successful run above.
  Result<std::string> failed = run_tool_text("/bin/sh", {"-c", "echo nope >&2; exit 4"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().chain(), "/bin/sh (exit status: 4): nope");
}

}  // namespace
}  // namespace brivel::control
