// The fake programs as the product meets them: spawned by the real tool runner from the sysroot.
#include "sim/programs.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "control/tool_runner.h"
#include "platform/files.h"
#include "platform/system_path.h"
#include "sim/fixture.h"
#include "sim/scenarios.h"
#include "sim/test_run.h"

namespace brivel::sim {
namespace {

using namespace std::chrono_literals;

// Runs the fake macOS programs as separate processes and checks their output, their exit code and
// the world they leave behind. A test usually sets up the world with change(), starts programs
// with run(), and reads the result back with world(); the processes share state through the
// sysroot's files, so a change must be written before the run that should see it. The dig test
// calls the decision function directly, and the call log test calls run_program in its own
// process. Parts that switch user or run commands as root are skipped unless the tests run as
// root.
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
  // Succeeds only because the base system lists this process: the same call in the next test, on a
  // world without it, exits 1.
  EXPECT_EQ(run("/usr/bin/killall", {"-HUP", "mDNSResponder"}).code, 0);

  const World world = mac_.world();
  // ASSERT rather than EXPECT: calls[0] below must not be read from an empty log.
  ASSERT_EQ(world.calls.size(), 5u);
  EXPECT_EQ(world.calls[0], (Call{"/sbin/route", {"-n", "get", "1.1.1.1"}}));
  EXPECT_EQ(world.calls_to("/usr/bin/killall").size(), 1u);
}

// Nothing is added to the world, so the route, the service and the process are all missing. Where
// the reason goes differs by program: route get exits 0 with it on the error output, while scutil
// puts it on the standard output with code 1. The dig server is not on loopback, so the timeout
// text is made up by the wrapper and no query is sent.
TEST_F(FakeProgramsTest, FailsLikeTheRealProgramsDo) {
  const struct {
    std::string program;
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;
  } cases[] = {
      {"/sbin/route", {"-n", "get", "1.1.1.1"}, 0, "", "route: writing to routing socket: not in table\n"},
      {"/sbin/route", {"-n", "get", "vpn.corp.example"}, 68, "", "route: bad address: vpn.corp.example\n"},
      {"/usr/sbin/scutil", {"--nc", "status", "NOPE"}, 1, "No service\n", ""},
      {"/usr/bin/killall", {"-HUP", "mDNSResponder"}, 1, "", "No matching processes belonging to you were found\n"},
      {"/usr/bin/dig", {"@10.20.0.53", "-p", "53", "intranet.corp.example", "A", "+short"}, 9,
       ";; communications error to 10.20.0.53#53: timed out\n;; communications error to 10.20.0.53#53: timed out\n"
       ";; no servers could be reached\n",
       ""},
  };
  for (const auto& c : cases) {
    const Ran ran = run(c.program, c.args);
    EXPECT_EQ(ran.code, c.code) << c.program;
    EXPECT_EQ(ran.out, c.out) << c.program;
    EXPECT_EQ(ran.err, c.err) << c.program;
  }
}

// Checks the decision alone, so no dig is started. The refused cases sit close to accepted ones:
// port 65536 is one above the limit, "+time=2x" has a letter after its digits, and "+trace" stands
// where the name belongs, which may not begin with "@", "+" or "-".
TEST(DigWrapper, AcceptsOnlyTheProductsForms) {
  const struct {
    std::vector<std::string> args;
    bool runs;  // the real dig is started
  } cases[] = {
      {{"@127.0.0.1", "-p", "15455", "corp.example", "A", "+time=2", "+tries=2", "+short"}, true},
      {{"@127.0.0.1", "-p", "15455", "brivel-check.corp.example", "A", "+noall", "+comments", "+time=1", "+tries=1"}, true},
      {{"@127.0.0.1", "-p", "15454", "example.com", "A", "+short", "+time=2", "+tries=1"}, true},
      // dig takes abbreviations: "+tra" is +trace, "+nss" is +nssearch.
      {{"@127.0.0.1", "-p", "53", "corp.example", "A", "+tra"}, false},
      {{"@127.0.0.1", "-p", "53", "corp.example", "A", "+nss"}, false},
      {{"@127.0.0.1", "-p", "53", "corp.example", "A", "+short", "@10.0.0.1"}, false},
      {{"@127.0.0.1", "-p", "53", "corp.example", "A", "-f", "/etc/passwd"}, false},
      {{"@127.0.0.1", "-p", "53", "corp.example", "A", "other.example"}, false},
      {{"@127.0.0.1", "-p", "53", "corp.example", "A", "+time=2x"}, false},
      {{"@127.0.0.1", "-p", "65536", "corp.example", "A"}, false},
      {{"@127.0.0.1", "-p", "53", "+trace", "A"}, false},
      {{"@127.0.0.1", "-p", "53", "corp.example", "AAAA"}, false},
      {{"-p", "53", "@127.0.0.1", "corp.example", "A"}, false},
      {{"corp.example"}, false},
  };
  for (const auto& c : cases) {
    const Reply reply = dig_reply(c.args);
    EXPECT_EQ(reply.exec.has_value(), c.runs) << ::testing::PrintToString(c.args);
    if (!c.runs) {
      // A server off loopback also leaves exec empty, but with code 9; 64 shows that the form
      // itself was refused.
      EXPECT_EQ(reply.code, 64) << ::testing::PrintToString(c.args);
    }
  }
}

TEST_F(FakeProgramsTest, WorldStaysReadableAfterManyLongCalls) {
  World world;
  // Control characters grow most when written as JSON (six bytes each).
  const std::string long_arg(2600, '\x01');
  // Each call takes about 15,600 bytes once escaped (2600 times six), so the hundred come to some
  // 1.5 MB. The number in the second argument tells later which calls were kept.
  for (int i = 0; i < 100; ++i) world.log_call("/bin/ps", {long_arg, std::to_string(i)});
  // Five arguments of the largest size exec allows.
  world.log_call("/bin/ps", std::vector<std::string>(5, std::string(128 * 1024, 'x')));
  // Replaces the fixture's world with one built in memory, so the log is still uncut when the next
  // run loads it.
  ASSERT_TRUE(write_world(mac_.root(), world));
  const Program* ps = find_program("ps");
  ASSERT_NE(ps, nullptr);
  // The extra argument makes ps answer with its usage text, which is still a successful run here:
  // only a world that cannot be read or written makes run_program fail. "\xff" is not valid UTF-8,
  // which the JSON file could not hold as it is.
  ASSERT_TRUE(run_program(mac_.root(), *ps, {"-axo", "comm", "\xff"}));

  // The 4096 bytes are for the rest of the world's JSON around the log.
  EXPECT_LE(std::filesystem::file_size(world_file(mac_.root())), kMaxCallLogBytes + 4096);
  world = mac_.world();
  // Guards the indexes below, which count back from the newest call: the ps run, the oversized
  // call, then the last of the hundred.
  ASSERT_GE(world.calls.size(), 3u);
  EXPECT_EQ(world.calls.back(), (Call{"/bin/ps", {"-axo", "comm", "\xef\xbf\xbd"}}));  // stored as valid UTF-8
  // The oversized call had 5 × 131,072 = 655,360 bytes of arguments. It keeps its place in the
  // log, but one marker stands in for all five.
  EXPECT_EQ(world.calls[world.calls.size() - 2].args, (std::vector<std::string>{"[cut by the simulated Mac]"}));
  EXPECT_EQ(world.calls[world.calls.size() - 3].args[1], "99");
  EXPECT_LT(world.calls.size(), 30u);  // the oldest runs made room
}

TEST_F(FakeProgramsTest, ReadingProgramsWorkForAnOrdinaryUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make the sysroot as root and run a program as another user";
  mac_.change([](World& world) { add_wifi(world); });
  // run() finds programs inside the sysroot, so setpriv has to be copied there first.
  std::filesystem::copy_file("/usr/bin/setpriv", mac_.root() / "usr/bin/setpriv");
  // Root's supplementary groups are dropped as well; left in place, they could still grant access
  // to root's files.
  const std::vector<std::string> as_nobody{"--reuid=65534", "--regid=65534", "--clear-groups"};
  auto run_as_nobody = [&](std::vector<std::string> words) {
    std::vector<std::string> args = as_nobody;
    // setpriv starts its command by the path it is given, so the program is named by its full path
    // on the host. relative_path() drops the leading slash: joining root with "/sbin/route"
    // directly would discard root and give the host's /sbin/route.
    args.push_back((mac_.root() / std::filesystem::path(words[0]).relative_path()).string());
    args.insert(args.end(), words.begin() + 1, words.end());
    return run("/usr/bin/setpriv", args);
  };
  // This user's attempt to update the world is refused, so run_program falls back to a read-only
  // copy and answers from that.
  const Ran netstat = run_as_nobody({"/usr/sbin/netstat", "-rn", "-f", "inet"});
  EXPECT_EQ(netstat.code, 0) << netstat.err;
  EXPECT_NE(netstat.out.find("\ndefault            192.168.1.1        UGScg"), std::string::npos) << netstat.out;
  EXPECT_EQ(run_as_nobody({"/sbin/route", "-n", "get", "default"}).code, 0);
  EXPECT_EQ(run_as_nobody({"/usr/sbin/scutil", "--nc", "list"}).code, 0);
  const Ran dns = run_as_nobody({"/usr/sbin/scutil", "--dns"});
  EXPECT_TRUE(dns.out.starts_with("DNS configuration\n")) << dns.err;
  // Changes: refused as macOS refuses them, or because the world is root's.
  EXPECT_EQ(run_as_nobody({"/sbin/route", "-n", "add", "-host", "10.1.1.1", "192.168.1.1"}).err,
            "route: must be root to alter routing table\n");
  EXPECT_EQ(run_as_nobody({"/sbin/pfctl", "-s", "info"}).err, "pfctl: /dev/pf: Permission denied\n");
  // Flushing leaves the world as it was, so the fallback can return success; a program that
  // changed its copy would get an error, unless the change is one a user may request.
  const Ran flushed = run_as_nobody({"/usr/bin/dscacheutil", "-flushcache"});
  EXPECT_EQ(flushed.code, 0) << flushed.err;
  EXPECT_TRUE(mac_.world().calls.empty());  // not logged: the user may not write the world

  // A user may start a VPN service on a Mac: the request waits for the next run that writes the world.
  mac_.change([](World& world) {
    add_cisco_disconnected(world);
    // Ten minutes, so the service is still "Connecting" when the checks below look at it.
    world.vpn_services[0].connect_ms = 600'000;
  });
  const Ran start = run_as_nobody({"/usr/sbin/scutil", "--nc", "start", std::string(kCiscoServiceId)});
  EXPECT_EQ(start, (Ran{0, "", ""}));
  // A run that cannot write the world does not carry out queued requests either, so the user still
  // sees the old status.
  EXPECT_TRUE(run_as_nobody({"/usr/sbin/scutil", "--nc", "status", std::string(kCiscoServiceId)}).out.starts_with("Disconnected\n"));
  EXPECT_EQ(mac_.world().vpn_services[0].status, "Disconnected");
  // Root's run applies the queued start before it computes its own reply, so this same call
  // already shows the new status.
  EXPECT_TRUE(run("/usr/sbin/scutil", {"--nc", "status", std::string(kCiscoServiceId)}).out.starts_with("Connecting\n"));
  EXPECT_EQ(mac_.world().vpn_services[0].status, "Connecting");
  // So may it open an installed application; one that is not installed is refused at once.
  mac_.change([](World& world) { add_vpn_apps(world); });
  EXPECT_EQ(run_as_nobody({"/usr/bin/open", "-a", "AmneziaVPN"}), (Ran{0, "", ""}));
  // Refused from the world as it is, without queueing anything, so the caller gets the error at
  // once.
  EXPECT_EQ(run_as_nobody({"/usr/bin/open", "-a", "Nothing Here"}).code, 1);
  // Reads the world again at each call, so the counts before and after the next run can be
  // compared.
  const auto amnezia_runs = [&] {
    const World world = mac_.world();
    return std::count(world.processes.begin(), world.processes.end(), std::string(kAmneziaAppProcess));
  };
  EXPECT_EQ(amnezia_runs(), 0);
  // Which program root runs does not matter: each run that can write the world applies the waiting
  // requests first.
  EXPECT_EQ(run("/bin/ps", {"-axo", "comm"}).code, 0);
  EXPECT_EQ(amnezia_runs(), 1);
  // What else a user leaves there is removed unread.
  const std::filesystem::path requests = mac_.root() / ".sim/user-requests";
  // A link that leads out of the directory, then two requests that look right except for one extra
  // word or line.
  std::filesystem::create_symlink("/etc/passwd", requests / "link");
  std::ofstream(requests / "other") << "start " << kCiscoServiceId << " extra\n";
  std::ofstream(requests / "open-other") << "open\n-a\nAmneziaVPN\nextra\n";
  EXPECT_EQ(run("/bin/ps", {"-axo", "comm"}).code, 0);
  EXPECT_TRUE(std::filesystem::is_empty(requests));
  // Sticky, and for group and others write and search without read: a user can leave a request but
  // cannot list the directory or remove another user's file.
  EXPECT_EQ(std::filesystem::status(requests).permissions(), std::filesystem::perms(01733));
}

TEST_F(FakeProgramsTest, AWorldThatDoesNotParseIsAnErrorWithItsPath) {
  // Cut off inside the array, so the file can be opened but not parsed.
  std::ofstream(world_file(mac_.root())) << "{\"routes\": [";
  const Ran ran = run("/usr/sbin/netstat", {"-rn", "-f", "inet"});
  EXPECT_EQ(ran.code, 70);
  // Only the start is compared, since the parser's own reason follows the path.
  EXPECT_TRUE(ran.err.starts_with("brivel-sim: cannot read the simulated world " + world_file(mac_.root()).string() + ": "))
      << ran.err;
}

TEST_F(FakeProgramsTest, ScriptedFailuresAndHangs) {
  mac_.change([](World& world) {
    // Scripted failures are looked up before the program's own code runs; without this entry,
    // -flushcache would succeed with no output.
    world.failures.push_back(Failure{"/usr/bin/dscacheutil", 1, "dscacheutil: denied\n"});
    world.hanging.push_back("/sbin/route");
  });
  EXPECT_EQ(run("/usr/bin/dscacheutil", {"-flushcache"}).err, "dscacheutil: denied\n");

  // route never replies, so this call lasts the full second and the tool runner's limit has to end
  // it.
  Result<control::ToolOutput> hung = control::run_tool("/sbin/route", {"-n", "get", "default"}, 1s);
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().display(), "Истекло время ожидания /sbin/route");
}

// The refusals come first because they need no rights; the commands that really run as root follow
// the skip. sudo refuses even a root caller here, because without -u it treats root as the
// application's user.
TEST_F(FakeProgramsTest, SudoAndTheAdministratorDialog) {
  const std::string script =
      "on run argv\n"
      "return do shell script (item 1 of argv) with administrator privileges without altering line endings\n"
      "end run";
  // sudo runs programs of the simulated Mac only: its shell is the host's, copied in.
  std::filesystem::copy_file("/bin/sh", mac_.root() / "bin/sh");
  // No shell stands between the test and sudo, so $SUDO_UID and $(id -u) are expanded by the
  // /bin/sh that sudo starts, and show what that process sees.
  const std::vector<std::string> sudo_words{"-k", "-S", "-p", "", "--", "/bin/sh", "-c", "echo $SUDO_UID:$(id -u)"};
  const Ran refused = run("/usr/bin/sudo", sudo_words);
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err, "sudo: a password is required\n");
  EXPECT_EQ(run("/usr/bin/sudo", {"-x", "true"}).code, 64);
  EXPECT_EQ(run("/usr/bin/osascript", {"-e", "display dialog \"x\"", "--", "true"}).code, 64);

  mac_.change([](World& world) { world.dialog_cancelled = true; });
  const Ran cancelled = run("/usr/bin/osascript", {"-e", script, "--", "true"});
  EXPECT_EQ(cancelled.code, 1);
  // 19:111 is where the do shell script command starts and ends in the script: "on run argv" with
  // its line break takes 12 characters and "return " 7, and the command is 92 long. Editing the
  // script moves these numbers.
  EXPECT_EQ(cancelled.err, "19:111: execution error: User canceled. (-128)\n");

  if (geteuid() != 0) GTEST_SKIP() << "running a command as root needs root (or the setuid-root stand-in)";
  // Both switches are needed: the first lets sudo through, and the second undoes the cancelled
  // dialog, which would otherwise refuse the osascript calls below.
  mac_.change([](World& world) {
    world.sudo_without_password = true;
    world.dialog_cancelled = false;
  });
  EXPECT_EQ(run("/usr/bin/sudo", sudo_words).out, "0:0\n");  // SUDO_UID names the caller: root here
  // A command that is not a program of the simulated Mac never runs, as root or as anyone.
  for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{
           {"--", "/usr/bin/id"}, {"id"}, {"-u", "#501", "/usr/bin/id", "-u"}, {"--", "/bin/../usr/bin/id"},
           {"--", (mac_.root() / "../../usr/bin/id").string()}}) {
    // sudo looks the command up in the sysroot before it looks at the account, so the "-u #501"
    // form ends with the same message as the others.
    const Ran host = run("/usr/bin/sudo", words);
    EXPECT_EQ(host.code, 1) << words.back();
    EXPECT_EQ(host.out, "") << words.back();
    EXPECT_TRUE(host.err.starts_with("sudo: ") && host.err.ends_with(": command not found\n")) << host.err;
  }
  // Named by its path inside the sysroot, a program of the Mac runs.
  EXPECT_EQ(run("/usr/bin/sudo", {"--", (mac_.root() / "bin/sh").string(), "-c", "echo inside"}).out, "inside\n");
  // The whole line is one argument, which /bin/sh -c splits at the semicolon.
  const Ran approved = run("/usr/bin/osascript", {"-e", script, "--", "echo one; echo two"});
  EXPECT_EQ(approved.code, 0);
  EXPECT_EQ(approved.out, "one\ntwo\n");
  const Ran failed = run("/usr/bin/osascript", {"-e", script, "--", "echo oops >&2; exit 3"});
  EXPECT_EQ(failed.code, 1);
  // The command's error output becomes the message and its exit status the number in brackets,
  // while osascript itself exits with 1.
  EXPECT_EQ(failed.err, "19:111: execution error: oops (3)\n");
  // The script without the expected words, the cancelled dialog, the approved command and the
  // failed one: calls are logged before they are decided, so refused ones count too.
  EXPECT_EQ(mac_.world().calls_to("/usr/bin/osascript").size(), 4u);
}

TEST_F(FakeProgramsTest, DemoCommandBuildsAWorldInAnotherSysroot) {
  const std::filesystem::path other = mac_.root() / "demo";
  // std::system passes this through a shell, hence the quotes around the path.
  const std::string command = SysrootFixture::program_file().string() + " demo '" + other.string() + "' > /dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_TRUE(std::filesystem::is_symlink(other / "sbin/route"));
  Result<World> world = read_world(other);
  ASSERT_TRUE(world) << world.error().chain();
  EXPECT_EQ(world->vpn_services.size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(other / ".sim/dynamic-store"));
  // The demo must write to the sysroot named on its command line, not to the fixture's own, which
  // contains it.
  EXPECT_FALSE(std::filesystem::exists(mac_.root() / ".sim/dynamic-store"));
  ASSERT_EQ(std::system((SysrootFixture::program_file().string() + " stop '" + other.string() + "'").c_str()), 0);
}

// A folder that holds anything but a simulated Mac is never made one, and a fake program never
// answers from a folder that is not one.
TEST_F(FakeProgramsTest, InstallRefusesAFolderThatIsNotASimulatedMac) {
  const std::filesystem::path host = mac_.root() / "host-like";
  // A single "bin" folder makes the directory count as something other than a simulated Mac.
  std::filesystem::create_directories(host / "bin");
  const std::string program = SysrootFixture::program_file().string();
  EXPECT_NE(std::system((program + " install '" + host.string() + "' 2>/dev/null").c_str()), 0);
  EXPECT_NE(std::system((program + " demo '" + host.string() + "' >/dev/null 2>&1").c_str()), 0);
  // A non-zero exit alone would not show that the refusal came before the first write, so the
  // folder is checked for leftovers of both commands.
  EXPECT_FALSE(std::filesystem::exists(host / ".sim"));
  EXPECT_FALSE(std::filesystem::exists(host / "sbin"));
  // The variable is set for this one command, which points the program at the refused folder
  // instead of the fixture's sysroot.
  const std::string route = "BRIVEL_SYSROOT='" + host.string() + "' " + program + " route -n get default 2>/dev/null";
  EXPECT_NE(std::system(route.c_str()), 0);
  // A failed read must not leave a new world behind, or the next run would take the folder for a
  // simulated Mac.
  EXPECT_FALSE(std::filesystem::exists(host / ".sim"));
}

}  // namespace
}  // namespace brivel::sim
