// The service programs (curl, open, drweb-ctl, ifconfig, launchctl) as the product meets them:
// spawned by the real tool runner from the sysroot.
#include "sim/service_programs.h"


#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "sim/fixture.h"
#include "sim/scenarios.h"
#include "sim/test_run.h"

namespace brivel::sim {
namespace {

using namespace std::chrono_literals;

// gtest constructs this object anew for each test, so the fixture is built before a test body and
// destroyed after it, and no test relies on what another one wrote into the world.
class ServiceProgramsTest : public ::testing::Test {
 protected:
  SysrootFixture mac_;
};

// The words the connectivity probes and the tunnel check pass before their own.
std::vector<std::string> curl_head(std::vector<std::string> tail) {
  // --silent mutes curl and --show-error brings the error lines back, which is why the callers can
  // compare stderr. The --max-time of 1 second is the source of the "1000 milliseconds" expected
  // for the slow URL; change one and the other must follow.
  std::vector<std::string> args{"-q", "-4", "--noproxy", "*", "--head", "--silent", "--show-error", "--output",
                                "/dev/null", "--connect-timeout", "3", "--max-time", "1"};
  args.insert(args.end(), tail.begin(), tail.end());
  return args;
}

TEST_F(ServiceProgramsTest, CurlAnswersFromRulesKeyedByUrlInterfaceAndResolve) {
  mac_.change([](World& world) {
    add_wifi(world);
    add_amnezia_tunnel(world);
    // The first three strings are what a call must match: the URL, the --interface value and the
    // --resolve value. The first number is the exit code, and the last is a delay in milliseconds.
    // The slow rule has code 0, but its 5000 ms exceed the 1000 ms that curl_head allows, so the
    // call ends as a time-out with 28.
    world.curl_rules = {
        {"https://1.1.1.1/", "utun4", "", 0, "", 0},
        {"https://example.com/", "", "example.com:443:93.184.216.34", 0, "", 0},
        {"https://slow.example/", "", "", 0, "", 5000},
        {"https://bad.example/", "", "", 60, "", 0},
    };
  });
  // A call that matches no rule still gets a definite answer. An address literal is refused with
  // 7, while a host name does not resolve and gives 6. The plain example.com call ends in 6
  // although a rule has its URL, because that rule also asks for the --resolve value.
  const struct {
    std::vector<std::string> tail;
    int code;
    std::string err;
  } cases[] = {
      {{"--interface", "utun4", "https://1.1.1.1/"}, 0, ""},
      // The same URL on another interface has no rule: the address refuses.
      {{"--interface", "en0", "https://1.1.1.1/"},
       7,
       "curl: (7) Failed to connect to 1.1.1.1 port 443 after 0 ms: Couldn't connect to server\n"},
      {{"--interface", "utun9", "https://1.1.1.1/"}, 45, "curl: (45) Couldn't bind to 'utun9'\n"},
      {{"--resolve", "example.com:443:93.184.216.34", "https://example.com/"}, 0, ""},
      {{"https://example.com/"}, 6, "curl: (6) Could not resolve host: example.com\n"},
      {{"https://slow.example/"}, 28, "curl: (28) Operation timed out after 1000 milliseconds with 0 bytes received\n"},
      {{"https://bad.example/"}, 60, "curl: (60) SSL certificate problem: unable to get local issuer certificate\n"},
  };
  for (const auto& c : cases) {
    // The tail goes last, so the URL is the final word of every command line here and labels a
    // failed case.
    const Ran ran = run("/usr/bin/curl", curl_head(c.tail));
    EXPECT_EQ(ran.code, c.code) << c.tail.back();
    EXPECT_EQ(ran.err, c.err) << c.tail.back();
    EXPECT_EQ(ran.out, "");
  }
}

TEST_F(ServiceProgramsTest, CurlIsQuietWithoutShowErrorAndRefusesFormsItDoesNotPlay) {
  // Without --show-error the exit code is the only sign of the failure. The world has no rules in
  // this test, so the name does not resolve.
  const Ran quiet = run("/usr/bin/curl", {"--silent", "--output", "/dev/null", "https://example.com/"});
  EXPECT_EQ(quiet.code, 6);
  EXPECT_EQ(quiet.err, "");
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--output", "/etc/passwd", "https://example.com/"},  // would write a host file
           {"https://example.com/"},                             // would print a body
           {"--output", "/dev/null", "--upload-file", "x", "https://example.com/"},
           {"--output", "/dev/null", "--max-time", "soon", "https://example.com/"},
           {"--output", "/dev/null", "https://a.example/", "https://b.example/"},
       }) {
    // A refused form exits with 64, the usage code of sysexits, before any rule matters: an output
    // other than /dev/null, no output at all, an unknown option, a time limit that is not a
    // number, or two URLs.
    const Ran ran = run("/usr/bin/curl", args);
    EXPECT_EQ(ran.code, 64) << args.back();
    EXPECT_TRUE(ran.err.starts_with("usage: curl")) << ran.err;
  }
}

TEST_F(ServiceProgramsTest, OpenStartsAnInstalledApplicationOnce) {
  mac_.change([](World& world) { add_vpn_apps(world); });
  EXPECT_EQ(run("/usr/bin/open", {"-a", "AmneziaVPN"}).code, 0);
  EXPECT_EQ(run("/usr/bin/open", {"-a", "amneziavpn.app"}).code, 0);  // Launch Services ignores case
  EXPECT_EQ(run("/usr/bin/open", {"-b", "com.cisco.anyconnect"}).code, 0);
  // Three opens leave two processes. The second spelling of AmneziaVPN, in lower case and with
  // .app, finds the application that already runs and adds no entry. The comparison also fixes the
  // order of starting.
  EXPECT_EQ(mac_.world().processes, (std::vector<std::string>{std::string(kAmneziaAppProcess), std::string(kCiscoAppProcess)}));

  // Exit 1 answers a well-formed request for an application the world does not have; 64 answers a
  // form that is not played. An empty name falls under the second kind.
  const struct {
    std::vector<std::string> args;
    int code;
    std::string err;
  } failures[] = {
      {{"-a", "Telegram"}, 1, "Unable to find application named 'Telegram'\n"},
      {{"-b", "org.telegram"}, 1, "Unable to find application with bundle identifier 'org.telegram'\n"},
      {{"/Applications/AmneziaVPN.app"}, 64, "usage: open -a APPLICATION | -b BUNDLE_IDENTIFIER | URL (only these forms are simulated)\n"},
      {{"-a", ""}, 64, "usage: open -a APPLICATION | -b BUNDLE_IDENTIFIER | URL (only these forms are simulated)\n"},
  };
  for (const auto& c : failures) {
    const Ran ran = run("/usr/bin/open", c.args);
    EXPECT_EQ(ran.code, c.code) << c.args.back();
    EXPECT_EQ(ran.err, c.err);
  }
}

TEST_F(ServiceProgramsTest, OpenRecordsWebAndSystemSettingsAddressesAndRefusesOthers) {
  EXPECT_EQ(run("/usr/bin/open", {"https://brivel.app/#feedback"}).code, 0);
  EXPECT_EQ(run("/usr/bin/open", {"x-apple.systempreferences:com.apple.LoginItems-Settings.extension"}).code, 0);
  for (const char* other : {"http://brivel.app/", "file:///etc/passwd", "/Applications/Calculator.app", "-h"}) {
    EXPECT_EQ(run("/usr/bin/open", {other}).code, 64) << other;
  }
  EXPECT_EQ(run("/usr/bin/open", {"https://a.example/", "https://b.example/"}).code, 64);
  // Comparing the whole list also proves that the refused calls recorded nothing. The call with
  // two addresses is refused as a unit, so not even its first address appears.
  EXPECT_EQ(mac_.world().opened_urls,
            (std::vector<std::string>{"https://brivel.app/#feedback",
                                      "x-apple.systempreferences:com.apple.LoginItems-Settings.extension"}));
}

TEST_F(ServiceProgramsTest, IfconfigShowsTheWorldsTunnelOrSaysItIsMissing) {
  mac_.change([](World& world) { add_amnezia_tunnel(world); });
  const Ran shown = run("/sbin/ifconfig", {"utun4"});
  EXPECT_EQ(shown.code, 0);
  // Only the start is compared, up to the blank after the address; the rest of the layout is
  // checked in the format tests.
  EXPECT_TRUE(shown.out.starts_with("utun4: flags=8051<UP,POINTOPOINT,RUNNING,MULTICAST> mtu 1420\n\tinet 10.8.1.2 "));
  const Ran missing = run("/sbin/ifconfig", {"utun9"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err, "ifconfig: interface utun9 does not exist\n");
  EXPECT_EQ(run("/sbin/ifconfig", {"-a"}).code, 64);
}

TEST_F(ServiceProgramsTest, AsuserRunsTheSysrootsProgramWithItsProgramArgumentsMapped) {
  if (::geteuid() != 0) GTEST_SKIP() << "sudo -u needs root to become the user";
  // The user must reach the sysroot's programs; the sim's own keep root's world.
  std::filesystem::permissions(mac_.root(), std::filesystem::perms(0755));
  // The script prints the user id it runs under and the arguments it receives, so a single line of
  // output shows both the change of user and the rewriting of the arguments.
  const std::filesystem::path report = mac_.root() / "usr/local/bin/report";
  std::filesystem::create_directories(report.parent_path());
  {
    // The inner block closes the stream before the script is started. Otherwise the text could
    // still sit in the buffer, or the kernel could refuse to execute a file that is open for
    // writing.
    std::ofstream script(report);
    script << "#!/bin/sh\necho \"$(id -u) $*\"\n";
  }
  // A file made by ofstream has no execute bit, so it must be added before the script can be
  // started.
  std::filesystem::permissions(report, std::filesystem::perms(0755));

  const Ran ran = run("/bin/launchctl", {"asuser", "501", "/usr/bin/sudo", "-u", "#501", "/usr/local/bin/report",
                                         "/usr/sbin/scutil", "--nc", "stop", "/etc/passwd"});
  EXPECT_EQ(ran.code, 0) << ran.err;
  // The scutil path arrives as its place in the sysroot, while /etc/passwd arrives exactly as
  // given.
  EXPECT_EQ(ran.out, "501 " + (mac_.root() / "usr/sbin/scutil").string() + " --nc stop /etc/passwd\n");

  mac_.change([](World& world) { add_vpn_apps(world); });
  EXPECT_EQ(run("/bin/launchctl", {"asuser", "501", "/usr/bin/sudo", "-u", "#501", "/usr/bin/open", "-a", "AmneziaVPN"}).code, 0);
  EXPECT_EQ(mac_.world().processes, std::vector<std::string>{std::string(kAmneziaAppProcess)});
  // One entry proves that the open started through launchctl and sudo reached the world, and that
  // it was logged once.
  EXPECT_EQ(mac_.world().calls_to("/usr/bin/open").size(), 1u);

  // The stop command of the Cisco connection control, word for word.
  mac_.change([](World& world) { add_cisco_connected(world); });
  const std::string id(kCiscoServiceId);
  EXPECT_EQ(run("/bin/launchctl", {"asuser", "501", "/usr/bin/sudo", "-u", "#501", "/usr/sbin/scutil", "--nc", "stop", id}).code, 0);
  // Any status but "Connected" passes, so the test does not depend on how far the disconnection
  // has come. back() relies on the Cisco service being the last in the list.
  EXPECT_NE(mac_.world().vpn_services.back().status, "Connected");
  // The log holds scutil's own arguments, without the asuser and sudo words in front of them.
  EXPECT_EQ(mac_.world().calls_to("/usr/sbin/scutil").back().args, (std::vector<std::string>{"--nc", "stop", id}));
}

TEST_F(ServiceProgramsTest, AsuserRefusesProgramsOutsideTheSysroot) {
  // With this link /opt/bin/id would lead to the host's /usr/bin/id.
  std::filesystem::create_directory_symlink("/usr", mac_.root() / "opt");  // a folder leading out
  std::filesystem::create_symlink("/usr/bin/id", mac_.root() / "usr/bin/planted");  // an entry leading out
  // Each path fails for a different reason: no such entry in the sysroot, ".." components, a
  // folder that is a link to the host, a relative path, and an entry that is a link to a host
  // program.
  for (const std::string program :
       {"/usr/bin/python3", "/usr/bin/../../../../../bin/sh", "/opt/bin/id", "bin/sh", "/usr/bin/planted"}) {
    const Ran ran = run("/bin/launchctl", {"asuser", "501", program});
    EXPECT_EQ(ran.code, 1) << program;
    EXPECT_EQ(ran.err, "launchctl asuser: " + program + " is not a program of the simulated Mac\n");
  }
  // A user id that is not a number, or a missing program, is a usage error with 64, unlike the 1
  // for a program that is refused.
  EXPECT_EQ(run("/bin/launchctl", {"asuser", "me", "/usr/bin/open"}).code, 64);
  EXPECT_EQ(run("/bin/launchctl", {"asuser", "501"}).code, 64);
}

TEST_F(ServiceProgramsTest, DrWebShowsAWhitelistChangeOnlyAfterItsDelay) {
  EXPECT_FALSE(std::filesystem::exists(mac_.root() / "usr/local/bin/drweb-ctl"));  // not installed by default
  ASSERT_TRUE(install_drweb_ctl(mac_.root(), SysrootFixture::program_file()));
  const std::string rule = "{\"/Library/Application Support/Brivel Routing/sing-box\", *, *}";
  // The delay has to be in the world before cfset runs, since the next cfshow must still print the
  // old list.
  mac_.change([](World& world) {
    world.drweb_whitelist = {"{\"/Applications/Other.app\", *, *}"};
    world.drweb_delay_ms = 1500;  // long enough that a loaded machine still shows the old list first
  });
  const std::vector<std::string> show{"cfshow", "MacFirewall.Whitelist"};
  const std::string before = "MacFirewall.Whitelist = {\"/Applications/Other.app\", *, *}\n";
  EXPECT_EQ(run("/usr/local/bin/drweb-ctl", {"cfset", "MacFirewall.Whitelist", rule, "--Add"}).code, 0);
  EXPECT_EQ(run("/usr/local/bin/drweb-ctl", show).out, before);
  const std::string after = before + "MacFirewall.Whitelist = " + rule + "\n";
  std::string shown;
  // Up to 50 rounds of 100 ms give at least 5 seconds, well over the 1.5 second delay, and the
  // loop ends as soon as the new list shows. If it never does, the comparison below fails with the
  // last output.
  for (int i = 0; i < 50 && shown != after; ++i) {  // the change shows once its delay has passed
    std::this_thread::sleep_for(100ms);
    shown = run("/usr/local/bin/drweb-ctl", show).out;
  }
  EXPECT_EQ(shown, after);

  // Without a delay an erased value is gone at once, so the next cfshow needs no polling.
  mac_.change([](World& world) { world.drweb_delay_ms = 0; });
  for (const char* value : {"{\"/Applications/Other.app\", *, *}", rule.c_str()}) {
    EXPECT_EQ(run("/usr/local/bin/drweb-ctl", {"cfset", "MacFirewall.Whitelist", value, "--Erase"}).code, 0);
  }
  // An empty list still prints one line, with the blank after the equals sign.
  EXPECT_EQ(run("/usr/local/bin/drweb-ctl", show).out, "MacFirewall.Whitelist = \n");
  // Bytes that are not UTF-8 are stored repaired: the world (JSON) stays readable for every later call.
  EXPECT_EQ(run("/usr/local/bin/drweb-ctl", {"cfset", "MacFirewall.Whitelist", "\xff{", "--Add"}).code, 0);
  // The byte 0xff cannot occur in UTF-8 and becomes U+FFFD; the brace after it is kept.
  EXPECT_EQ(run("/usr/local/bin/drweb-ctl", show).out, "MacFirewall.Whitelist = \uFFFD{\n");
  EXPECT_EQ(mac_.world().calls.back().args, show);
  // The form is right but 5000 characters are too many for a value, hence 1 and not the 64 of the
  // two calls below, which name another setting and an unknown option.
  EXPECT_EQ(run("/usr/local/bin/drweb-ctl", {"cfset", "MacFirewall.Whitelist", std::string(5000, 'x'), "--Add"}).code, 1);
  EXPECT_EQ(run("/usr/local/bin/drweb-ctl", {"cfshow", "MacFirewall.Other"}).code, 64);
  EXPECT_EQ(run("/usr/local/bin/drweb-ctl", {"cfset", "MacFirewall.Whitelist", rule, "--Replace"}).code, 64);
}

}  // namespace
}  // namespace brivel::sim
