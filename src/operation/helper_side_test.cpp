/*
 * Checks the helper's reading of its words and its behaviour when the reader of its output
 * disappears. The first two tests call the parsers directly. The last one forks, runs run_helper
 * in the child and steers it through three pipes: one carries the child's standard output, one
 * tells the mode to go on, one brings the result back. It needs root and is skipped otherwise.
 */
#include "operation/helper_side.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "operation/privileged_helper.h"

namespace brivel::operation {
namespace {

std::string outcome(const Result<uid_t>& uid) { return uid ? std::to_string(*uid) : uid.error().chain(); }

// 4294967295 is the largest 32-bit value and passes; one more is refused. The 23-digit word would
// overflow even 64 bits, so the parser has to stop accumulating once the limit is passed.
TEST(ParseUidWord, DecimalThirtyTwoBitsWithAnOptionalPlus) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"501", "501"},
      {"+501", "501"},
      {"0", "0"},
      {"4294967295", "4294967295"},
      {"4294967296", "number too large to fit in target type"},
      {"99999999999999999999999", "number too large to fit in target type"},
      {"", "cannot parse integer from empty string"},
      {"+", "invalid digit found in string"},
      {"-", "invalid digit found in string"},
      {"-501", "invalid digit found in string"},
      {"++501", "invalid digit found in string"},
      {" 501", "invalid digit found in string"},
      {"501 ", "invalid digit found in string"},
      {"0x1F5", "invalid digit found in string"},
  };
  for (const auto& [word, expected] : cases) EXPECT_EQ(outcome(parse_uid_word(word)), expected) << word;
  EXPECT_EQ(outcome(parse_ordinary_uid("500")), "Нужна обычная учётная запись macOS");
  EXPECT_EQ(outcome(parse_ordinary_uid("+501")), "501");
}

TEST(RequireProfile, MissingUnknownInvalidAndGood) {
  const std::string good =
      R"({"vpn_service":null,"vpn_hosts":["vpn.example.com"],"corporate_resources":[],"dns_resolver":"1.1.1.1","connection_timeout_seconds":60})";
  const std::string no_hosts =
      R"({"vpn_service":null,"vpn_hosts":[],"corporate_resources":[],"dns_resolver":"1.1.1.1","connection_timeout_seconds":60})";
  const auto text = [](const Result<config::Config>& profile) {
    return profile ? std::string("ok") : profile.error().chain();
  };
  EXPECT_EQ(text(require_profile({501, std::nullopt})), "Нет профиля");
  EXPECT_EQ(text(require_switch_profile({501, std::nullopt})), "Нет профиля");
  EXPECT_EQ(text(require_profile({501, good})), "ok");
  EXPECT_EQ(text(require_switch_profile({501, good})), "ok");
  EXPECT_EQ(text(require_profile({501, no_hosts})), "ok");
  // An empty vpn_hosts list separates the two readers: require_profile accepts it, the switch
  // check does not.
  EXPECT_NE(text(require_switch_profile({501, no_hosts})), "ok");
  // rfind with position 0 is a prefix test, leaving the rest of the message free to change.
  EXPECT_EQ(text(require_profile({501, R"({"vpn_hosts":[],"extra":1})"})).rfind("unknown field `extra`", 0), 0u)
      << text(require_profile({501, R"({"vpn_hosts":[],"extra":1})"}));
  EXPECT_EQ(require_profile({501, good})->connection_timeout_seconds, 60u);
}

// The application goes away while the mode runs: the helper neither dies at its next line nor stops
// its work; the lost output fails the run once the mode is done.
TEST(HelperOutput, AReaderGoneDuringTheModeFailsTheRunOnlyAfterTheWork) {
  if (geteuid() != 0) GTEST_SKIP() << "the helper runs only as root";
  int out[2], go[2], report[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
  // Text still buffered at the fork would be copied into the child and flushed into the pipe ahead
  // of the start line.
  std::fflush(stdout);
  const pid_t child = fork();
  if (child == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);  // the parent's read end is the only one
    close(go[1]);
    close(report[0]);
    // If the tests run under sudo from another account, say 502, the caller check would refuse
    // 501.
    unsetenv("SUDO_UID");
    register_helper_mode("report-lines", [&](const HelperInvocation&) -> Result<void> {
      char byte = 0;
      (void)!read(go[0], &byte, 1);  // the reader has gone
      for (const char* line : {"Шаг 1\n", "Шаг 2\n", "BRIVEL_RESET\n"}) write_helper_output(line);
      (void)!write(report[1], "work done; ", 11);
      return {};
    });
    // Three words mean no profile and no control channel, so no watcher thread starts.
    const Result<void> result = run_helper({"--authorized-helper", "report-lines", "501"});
    const std::string text = result ? "ok" : result.error().chain();
    (void)!write(report[1], text.data(), text.size());
    // _exit keeps the child from running the test program's exit handlers.
    _exit(result ? 0 : 1);
  }
  close(out[1]);
  close(go[0]);
  // The read loop below ends when the last write end closes, so the parent must not keep its own.
  close(report[1]);
  char start[kHelperStartLine.size() + 1];
  EXPECT_EQ(read(out[0], start, sizeof start), static_cast<ssize_t>(sizeof start));
  // Closing before the go byte is sent makes sure that all three lines meet a broken pipe.
  close(out[0]);
  (void)!write(go[1], "g", 1);
  close(go[1]);
  std::string seen;
  char buffer[256];
  for (ssize_t got; (got = read(report[0], buffer, sizeof buffer)) > 0;) seen.append(buffer, got);
  close(report[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // Fails if SIGPIPE ended the child, as it would were run_helper not ignoring it.
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 1);
  // Three writes fail but one error is reported, since the first is kept; "work done; " ahead of
  // it proves that the mode ran to its end.
  EXPECT_EQ(seen, "work done; Вывод обработчика не дошёл до приложения: Broken pipe (os error 32)");
}

}  // namespace
}  // namespace brivel::operation
