// The fake programs as the product meets them: spawned by the real tool runner from the sysroot.
#include "sim/programs.h"

#include <chrono>
#include <cstdlib>

#include <gtest/gtest.h>

#include "control/tool_runner.h"
#include "platform/system_path.h"
#include "sim/fixture.h"
#include "sim/scenarios.h"

namespace brivel::sim {
namespace {

using namespace std::chrono_literals;

struct Ran {
  int code;
  std::string out;
  std::string err;
};

Ran run(std::string_view program, std::vector<std::string> args) {
  Result<control::ToolOutput> output = control::run_tool(program, args, 10s);
  EXPECT_TRUE(output) << output.error().chain();
  if (!output) return Ran{-1, "", ""};
  return Ran{WIFEXITED(output->status) ? WEXITSTATUS(output->status) : -1, output->out, output->err};
}

class FakeProgramsTest : public ::testing::Test {
 protected:
  SysrootFixture mac_;
};

TEST_F(FakeProgramsTest, AnswersFromTheWorldAndLogsEveryCall) {
  mac_.change([](World& world) {
    add_base_system(world);
    add_wifi(world);
    add_amnezia_tunnel(world);
    world.host_answers.push_back(HostAnswer{"intranet.corp.example", {"10.20.1.15"}, {}});
  });
  const Ran route = run("/sbin/route", {"-n", "get", "1.1.1.1"});
  EXPECT_EQ(route.code, 0);
  EXPECT_NE(route.out.find("  interface: utun4\n"), std::string::npos) << route.out;
  EXPECT_NE(run("/usr/sbin/netstat", {"-rn", "-f", "inet"}).out.find("\n128.0/1            10.8.1.2           UGSc"),
            std::string::npos);
  EXPECT_NE(run("/bin/ps", {"-axo", "comm"}).out.find("\n" + std::string(kAmneziaProcess) + "\n"), std::string::npos);
  EXPECT_EQ(run("/usr/bin/dscacheutil", {"-q", "host", "-a", "name", "intranet.corp.example"}).out,
            "name: intranet.corp.example\nip_address: 10.20.1.15\n\n");
  EXPECT_EQ(run("/usr/bin/killall", {"-HUP", "mDNSResponder"}).code, 0);

  const World world = mac_.world();
  ASSERT_EQ(world.calls.size(), 5u);
  EXPECT_EQ(world.calls[0], (Call{"/sbin/route", {"-n", "get", "1.1.1.1"}}));
  EXPECT_EQ(world.calls_to("/usr/bin/killall").size(), 1u);
}

TEST_F(FakeProgramsTest, FailsLikeTheRealProgramsDo) {
  const struct {
    std::string program;
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;
  } cases[] = {
      {"/sbin/route", {"-n", "get", "1.1.1.1"}, 1, "", "route: writing to routing socket: not in table\n"},
      {"/sbin/route", {"-n", "get", "vpn.corp.example"}, 1, "", "route: bad address: vpn.corp.example\n"},
      {"/usr/sbin/scutil", {"--nc", "status", "NOPE"}, 1, "No service\n", ""},
      {"/usr/bin/killall", {"-HUP", "mDNSResponder"}, 1, "", "No matching processes belonging to you were found\n"},
      {"/usr/bin/dig", {"@10.20.0.53", "-p", "53", "intranet.corp.example", "A", "+short"}, 9,
       ";; communications error to 10.20.0.53#53: timed out\n;; communications error to 10.20.0.53#53: timed out\n"
       ";; no servers could be reached\n",
       ""},
      {"/usr/bin/dig", {"@127.0.0.1", "+trace", "corp.example"}, 64, "", "brivel-sim dig: +trace is not simulated\n"},
      {"/usr/bin/dig", {"corp.example"}, 64, "", "brivel-sim dig: a server (@address) is required\n"},
  };
  for (const auto& c : cases) {
    const Ran ran = run(c.program, c.args);
    EXPECT_EQ(ran.code, c.code) << c.program;
    EXPECT_EQ(ran.out, c.out) << c.program;
    EXPECT_EQ(ran.err, c.err) << c.program;
  }
}

TEST_F(FakeProgramsTest, ScriptedFailuresAndHangs) {
  mac_.change([](World& world) {
    world.failures.push_back(Failure{"/usr/bin/dscacheutil", 1, "dscacheutil: denied\n"});
    world.hanging.push_back("/sbin/route");
  });
  EXPECT_EQ(run("/usr/bin/dscacheutil", {"-flushcache"}).err, "dscacheutil: denied\n");

  Result<control::ToolOutput> hung = control::run_tool("/sbin/route", {"-n", "get", "default"}, 1s);
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().display(), "Истекло время ожидания /sbin/route");
}

TEST_F(FakeProgramsTest, SudoAndTheAdministratorDialog) {
  const std::string script =
      "on run argv\n"
      "return do shell script (item 1 of argv) with administrator privileges without altering line endings\n"
      "end run";
  const std::vector<std::string> sudo_words{"-k", "-S", "-p", "", "--", "/bin/sh", "-c", "echo $SUDO_UID:$(id -u)"};
  const Ran refused = run("/usr/bin/sudo", sudo_words);
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err, "sudo: a password is required\n");
  EXPECT_EQ(run("/usr/bin/sudo", {"-x", "true"}).code, 64);
  EXPECT_EQ(run("/usr/bin/osascript", {"-e", "display dialog \"x\"", "--", "true"}).code, 64);

  mac_.change([](World& world) { world.dialog_cancelled = true; });
  const Ran cancelled = run("/usr/bin/osascript", {"-e", script, "--", "true"});
  EXPECT_EQ(cancelled.code, 1);
  EXPECT_EQ(cancelled.err, "19:111: execution error: User canceled. (-128)\n");

  if (geteuid() != 0) GTEST_SKIP() << "running a command as root needs root (or the setuid-root stand-in)";
  mac_.change([](World& world) {
    world.sudo_without_password = true;
    world.dialog_cancelled = false;
  });
  EXPECT_EQ(run("/usr/bin/sudo", sudo_words).out, "0:0\n");  // SUDO_UID names the caller: root here
  const Ran approved = run("/usr/bin/osascript", {"-e", script, "--", "echo one; echo two"});
  EXPECT_EQ(approved.code, 0);
  EXPECT_EQ(approved.out, "one\ntwo\n");
  const Ran failed = run("/usr/bin/osascript", {"-e", script, "--", "echo oops >&2; exit 3"});
  EXPECT_EQ(failed.code, 1);
  EXPECT_EQ(failed.err, "19:111: execution error: oops (3)\n");
  EXPECT_EQ(mac_.world().calls_to("/usr/bin/osascript").size(), 4u);
}

TEST_F(FakeProgramsTest, DemoCommandBuildsAWorldInAnotherSysroot) {
  const std::filesystem::path other = mac_.root() / "demo";
  const std::string command = SysrootFixture::program_file().string() + " demo '" + other.string() + "' > /dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_TRUE(std::filesystem::is_symlink(other / "sbin/route"));
  Result<World> world = read_world(other);
  ASSERT_TRUE(world) << world.error().chain();
  EXPECT_EQ(world->vpn_services.size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(other / ".sim/dynamic-store"));
  EXPECT_FALSE(std::filesystem::exists(mac_.root() / ".sim/dynamic-store"));
  ASSERT_EQ(std::system((SysrootFixture::program_file().string() + " stop '" + other.string() + "'").c_str()), 0);
}

}  // namespace
}  // namespace brivel::sim
