// The daemon's own rules (wake-up messages, repair-notice and status timing), the power file, the
// job's property list and the Linux wake-up sources, without launchd.
#include "domain_routing/service/daemon.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <thread>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "domain_routing/service/install.h"
#include "control/fake_tool_runner.h"
#include "core/product.h"
#include "domain_routing/engine/engine_process_record.h"
#include "domain_routing/routing_folder.h"
#include "domain_routing/service/power.h"
#include "domain_routing/service/routing_pass.h"
#include "domain_routing/service/routing_status_reader.h"
#include "platform/change_watch.h"
#include "platform/test_sysroot.h"
#include "platform/tree_files.h"
#include "platform/unique_fd.h"

namespace brivel::domain_routing::service {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Builds a routing-socket message of `length` zero bytes, with the type in byte 3 and the error
// number in the four bytes from offset 24. Each is left out when the message is too short to hold
// it, so a 27-byte message carries no error and a 3-byte one has no type.
std::string message_of(std::uint8_t type, std::size_t length, std::uint32_t error = 0) {
  std::string bytes(length, '\0');
  if (length > 3) bytes[3] = static_cast<char>(type);
  if (length >= 28) std::memcpy(bytes.data() + 24, &error, 4);
  return bytes;
}

// The cases sit on the limits. Types 1 to 3 need 28 bytes and a zero error: 28 bytes pass, 27 do
// not, and neither do 92 bytes with error 17. Types 12 to 14 have no such demand, so 4 bytes are
// enough for 13 and 14. Types 4 and 11 are ignored at full length, and a 3-byte message ends
// before its type.
TEST(RouteMessage, OnlyChangesWorthAPassWake) {
  struct Case {
    std::string bytes;
    bool relevant;
  } cases[] = {
      {message_of(1, 92), true},         {message_of(2, 92), true},      {message_of(3, 28), true},
      {message_of(1, 92, 17), false},    {message_of(1, 27), false},     {message_of(14, 4), true},
      {message_of(12, 40), true},        {message_of(13, 4), true},      {message_of(4, 92), false},
      {message_of(11, 92), false},       {std::string(3, '\x0e'), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(route_message_relevant(c.bytes), c.relevant)
        << "type " << (c.bytes.size() > 3 ? int(c.bytes[3]) : -1) << " length " << c.bytes.size();
  }
}

// The time is passed in, so the 8-second limit is tested to the millisecond without waiting. The
// calls form one sequence, and each depends on the state that the earlier ones left in `timer`.
TEST(RepairNotices, LastingFailureWarnsOnceAndRecoveryIsReported) {
  RepairNoticeTimer timer;
  const auto t0 = DaemonClock::time_point{} + 1000s;
  const std::optional<std::string> a = "A", b = "B";
  EXPECT_FALSE(timer.observe(a, "A · служба повторит проверку", t0));
  // 7,999 ms is still too short to report. The next call, at exactly 8 s, is the first that does,
  // so the limit is inclusive.
  EXPECT_FALSE(timer.observe(a, "m", t0 + 7999ms));
  auto warning = timer.observe(a, "A · служба повторит проверку", t0 + 8s);
  ASSERT_TRUE(warning);
  EXPECT_TRUE(warning->warning);
  EXPECT_EQ(warning->title, "Автоматическая маршрутизация требует внимания");
  EXPECT_EQ(warning->body, "A · служба повторит проверку");
  EXPECT_EQ(warning->details, "A");
  // The same failure 12 s after its warning is not reported a second time.
  EXPECT_FALSE(timer.observe(a, "m", t0 + 20s));
  // A new text after the warning is reported at once: the run of failures did not restart.
  auto second = timer.observe(b, "B m", t0 + 21s);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->details, "B");
  // The first success after a reported failure gives one notice that is not a warning; the success
  // a second later gives none.
  auto recovered = timer.observe(std::nullopt, "ok", t0 + 22s);
  ASSERT_TRUE(recovered);
  EXPECT_FALSE(recovered->warning);
  EXPECT_EQ(recovered->title, "Маршрутизация снова подтверждена");
  EXPECT_EQ(recovered->details, "");
  EXPECT_FALSE(timer.observe(std::nullopt, "ok", t0 + 23s));
  // A success clears the run: a new failure waits its 8 s again.
  EXPECT_FALSE(timer.observe(a, "m", t0 + 24s));
  // This is 31 s after t0 but only 7 s into the new run, which began at 24 s, so nothing is due
  // yet.
  EXPECT_FALSE(timer.observe(a, "m", t0 + 31s));
}

// needs_write() is const and only answers. The timing starts when written() records what was
// published and when, so without that call the answer would stay true.
TEST(StatusPublishing, UnchangedEverySixSecondsChangedAtOnce) {
  StatusPublisher publisher;
  const auto t0 = DaemonClock::time_point{} + 50s;
  settings::Status status;
  status.message = "x";
  status.updated_at = 100;
  EXPECT_TRUE(publisher.needs_write(status, t0));
  publisher.written(status, t0);
  // A newer `updated_at` alone is not a change: 105 against the written 100 is still the same
  // status until the full 6 s have passed.
  status.updated_at = 105;
  EXPECT_FALSE(publisher.needs_write(status, t0 + 5999ms));
  EXPECT_TRUE(publisher.needs_write(status, t0 + 6s));
  // A new message is due after only 1 s, although the last recorded write is still the one at t0.
  status.message = "y";
  EXPECT_TRUE(publisher.needs_write(status, t0 + 1s));
  // The first complaint passes, then one a minute. The refused one at 59 s does not restart the
  // minute, or the one at 60 s would be refused too.
  EXPECT_TRUE(publisher.complain(t0));
  EXPECT_FALSE(publisher.complain(t0 + 59s));
  EXPECT_TRUE(publisher.complain(t0 + 60s));
}

// Gives each test its own simulated root with the routing folder already made, so the power file
// can be written, replaced or planted without touching the real system path.
class PowerFile : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(power_path().parent_path()); }
  fs::path power_path() const { return mac_.path("/Library/Application Support/Brivel Routing/power.json"); }
  platform::TestSysroot mac_;
};

TEST_F(PowerFile, ReadsWritesAndRefusesBadFiles) {
  // A missing file reads as Running, which agrees with the write of Running further down: it
  // removes the file instead of storing a word.
  Result<settings::PowerState> absent = read_power_state();
  ASSERT_TRUE(absent);
  EXPECT_EQ(*absent, settings::PowerState::Running);
  ASSERT_TRUE(write_power_state(settings::PowerState::Restoring));
  // Mode 0644 lets a process without root read the state while only the owner can write it.
  EXPECT_EQ(fs::status(power_path()).permissions(), fs::perms(0644));
  std::ifstream in(power_path());
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "\"restoring\"");
  ASSERT_TRUE(write_power_state(settings::PowerState::Running));
  EXPECT_FALSE(fs::exists(power_path()));
  ASSERT_TRUE(write_power_state(settings::PowerState::Running)) << "a missing file counts as removed";

  // White space around the JSON string is accepted, but the word must match exactly, so a capital
  // S fails. An unknown word is an error; it does not fall back to Running as a missing file does.
  std::ofstream(power_path()) << " \"stopped\"\n";
  ASSERT_TRUE(read_power_state());
  EXPECT_EQ(*read_power_state(), settings::PowerState::Stopped);
  std::ofstream(power_path()) << "\"Stopped\"";
  EXPECT_FALSE(read_power_state());
  fs::remove(power_path());
  // Reading through this link would deliver zeros without end, so the refusal has to come before
  // the content is read.
  fs::create_symlink("/dev/zero", power_path());
  EXPECT_FALSE(read_power_state()) << "a link in its place is refused";
  fs::remove(power_path());
  // A plain open of a FIFO for reading waits for a writer, and none comes here, so a reader that
  // did not guard against it would hang the test.
  ASSERT_EQ(mkfifo(power_path().c_str(), 0644), 0);
  EXPECT_FALSE(read_power_state()) << "a FIFO is refused without blocking";
}

// Stopping the job: launchctl's answers in turn (print, bootout, print again) and the outcome. A job
// that another bootout ended between the look and ours counts as stopped.
TEST(Bootout, FromLaunchctlsAnswers) {
  using control::FakeToolRunner;
  using control::ToolOutput;
  const ToolOutput loaded = FakeToolRunner::exited(0, "system/local.brivel.domain-routing = {\n}\n");
  const ToolOutput unknown = FakeToolRunner::exited(
      113, "", "Bad request.\nCould not find service \"local.brivel.domain-routing\" in domain for system\n");
  const ToolOutput ok = FakeToolRunner::exited(0);
  const ToolOutput gone = FakeToolRunner::exited(113, "", "Boot-out failed: 113: Could not find specified service\n");
  const ToolOutput refused = FakeToolRunner::exited(5, "", "Boot-out failed: 5: Input/output error\n");
  // `prints` holds the answers to print in order, `bootout` the answer to the stop itself,
  // `outcome` either "ok" or the whole error chain, and `runs` the exact number of launchctl
  // calls. A refused bootout ends after 2 calls, without a second look. An accepted one needs a
  // third, because exit 0 alone does not prove the stop: in "still loaded" the job is there after
  // it.
  const struct {
    const char* name;
    std::vector<ToolOutput> prints;
    std::optional<ToolOutput> bootout;
    std::string outcome;
    std::size_t runs;
  } cases[] = {
      {"not loaded", {unknown}, std::nullopt, "ok", 2},
      {"stopped", {loaded, unknown}, ok, "ok", 3},
      {"ended meanwhile", {loaded, unknown}, gone, "ok", 3},
      {"refused", {loaded}, refused, "/bin/launchctl (exit status: 5): Boot-out failed: 5: Input/output error", 2},
      {"still loaded", {loaded, loaded}, ok, "launchd не подтвердил остановку службы", 3},
  };
  for (const auto& c : cases) {
    // A fresh root and runner for each case, so that no queued answer, counted call or file
    // carries over into the next one.
    platform::TestSysroot mac;
    FakeToolRunner tools;
    control::ScopedToolRunner installed(tools);
    for (const ToolOutput& print : c.prints) {
      tools.reply("/bin/launchctl", {"print", "system/local.brivel.domain-routing"}, print);
    }
    if (c.bootout) tools.reply("/bin/launchctl", {"bootout", "system/local.brivel.domain-routing"}, *c.bootout);
    Result<void> stopped = bootout_routing_service();
    EXPECT_EQ(stopped ? "ok" : stopped.error().chain(), c.outcome) << c.name;
    EXPECT_EQ(tools.calls_to("/bin/launchctl").size(), c.runs) << c.name;
  }
}

// With the job gone, an engine still recorded was left by a daemon killed outright: it is ended.
TEST(Bootout, EndsTheEngineAKilledDaemonLeft) {
  platform::TestSysroot mac;
  std::filesystem::create_directories(mac.path(kRoutingFolder));
  control::FakeToolRunner tools;
  control::ScopedToolRunner installed(tools);
  tools.reply("/bin/launchctl", {"print", "system/local.brivel.domain-routing"},
              control::FakeToolRunner::exited(
                  113, "", "Bad request.\nCould not find service \"local.brivel.domain-routing\" in domain for system\n"));
  // A real process plays the engine. As the test's own child it stays a zombie after its death, so
  // the way it ended can still be read with waitpid().
  const pid_t engine = ::fork();
  if (engine == 0) {
    ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // This record is what ties the process to the routing folder; the test passes the pid to
  // bootout_routing_service() in no other way.
  ASSERT_TRUE(engine::record_engine_process(engine));
  Result<void> stopped = bootout_routing_service();
  EXPECT_TRUE(stopped) << stopped.error().chain();
  int status = 0;
  // WNOHANG checks that the engine was already dead when bootout_routing_service() returned. A
  // blocking wait would hide an engine that ends late or by itself after its 30 s.
  EXPECT_EQ(::waitpid(engine, &status, WNOHANG), engine) << "the engine still runs";
  // `status` stays 0 when nothing was reaped, and 0 does not read as signalled, so a surviving
  // engine is killed and reaped here. `status` then holds SIGKILL, and the SIGTERM expectation
  // below still fails.
  if (!WIFSIGNALED(status)) {
    ::kill(engine, SIGKILL);
    ::waitpid(engine, &status, 0);
  }
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  // The record has to go with the process, since its pid may later belong to an unrelated one.
  EXPECT_FALSE(std::filesystem::exists(mac.path(routing_file(engine::kEngineProcessFile).string())));
}

// The text is compared byte for byte, so key order, tabs and the last line break count too. The
// user id is an argument of its own after the daemon's flag. KeepAlive has launchd start the job
// again when it ends, ThrottleInterval spaces those starts by 5 s, and ExitTimeOut leaves the
// daemon 10 s between SIGTERM and SIGKILL to put DNS back.
TEST(RoutingPlist, ExactTextForTheJob) {
  EXPECT_EQ(routing_plist_text(501),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "\t<key>Label</key>\n\t<string>local.brivel.domain-routing</string>\n"
            "\t<key>ProgramArguments</key>\n\t<array>\n"
            "\t\t<string>/Library/Application Support/Brivel Routing/brivel</string>\n"
            "\t\t<string>--domain-routing-daemon</string>\n\t\t<string>501</string>\n\t</array>\n"
            "\t<key>RunAtLoad</key>\n\t<true/>\n\t<key>KeepAlive</key>\n\t<true/>\n"
            "\t<key>ThrottleInterval</key>\n\t<integer>5</integer>\n"
            "\t<key>ExitTimeOut</key>\n\t<integer>10</integer>\n"
            "\t<key>StandardErrorPath</key>\n\t<string>/Library/Application Support/Brivel Routing/service.log</string>\n"
            "</dict>\n</plist>\n");
}

TEST(WakeUpSources, FolderChangesAndRouteMessagesArePollable) {
  platform::TestSysroot mac;
  const fs::path folder = mac.path("/Users/u/Library/Application Support/Pathmere");
  fs::create_directories(folder);
  std::optional<platform::FolderWatch> watch = platform::FolderWatch::open(folder);
  ASSERT_TRUE(watch);
  std::ofstream(folder / "direct-rules.json") << "{}";
  // Creating, writing and closing a file can queue several events. The Unrelated answer below also
  // shows that this call consumed them all, since they carried the name the filter accepts.
  EXPECT_EQ(watch->next_event(), platform::FolderEvent::Changed);
  // Entries a reader does not care for are told apart by name.
  const auto reads_rules = [](std::string_view name) { return name == "direct-rules.json"; };
  std::ofstream(folder / "window-state.json") << "{}";
  EXPECT_EQ(watch->next_event(reads_rules), platform::FolderEvent::Unrelated);
  // Only the new name passes the filter, and that is enough. A file saved by renaming it into
  // place must wake its reader.
  fs::rename(folder / "window-state.json", folder / "direct-rules.json");
  EXPECT_EQ(watch->next_event(reads_rules), platform::FolderEvent::Changed);
  fs::remove_all(folder);
  // Gone is an answer of its own, apart from Changed. A new watch cannot be opened while the
  // folder is missing, nor when a plain file has taken its place.
  EXPECT_EQ(watch->next_event(), platform::FolderEvent::Gone);
  EXPECT_FALSE(platform::FolderWatch::open(folder));
  fs::create_directories(folder.parent_path());
  std::ofstream(folder) << "a file";
  EXPECT_FALSE(platform::FolderWatch::open(folder));

  // In the simulated root the route socket is a Unix datagram socket with an entry under
  // ".sim/route-socket". The test plays the kernel by sending a message to the entries it finds
  // there.
  std::optional<platform::RouteSocket> route = platform::RouteSocket::open();
  ASSERT_TRUE(route);
  int sent = 0;
  for (const auto& entry : fs::directory_iterator(mac.root() / ".sim" / "route-socket")) {
    const int out = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies at most one byte less than the field holds; the zeroed structure supplies the closing
    // NUL.
    std::strncpy(address.sun_path, entry.path().c_str(), sizeof address.sun_path - 1);
    const std::string bytes = message_of(14, 8);
    sent += ::sendto(out, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 8;
    ::close(out);
  }
  // Exactly one entry took the 8-byte message, so one open socket means one entry in the folder.
  EXPECT_EQ(sent, 1);
  char buffer[64];
  // With MSG_DONTWAIT a lost message fails the test instead of blocking it.
  EXPECT_EQ(::recv(route->fd(), buffer, sizeof buffer, MSG_DONTWAIT), 8);
}

TEST(TreeFiles, RemovesAFolderWithoutFollowingLinksInside) {
  platform::TestSysroot mac;
  const fs::path outside = mac.path("/keep");
  fs::create_directories(outside);
  std::ofstream(outside / "precious") << "x";
  Result<fs::path> made = platform::make_temporary_folder(mac.root());
  ASSERT_TRUE(made);
  // Mode 0700 keeps other users out of the temporary folder while it is being filled.
  EXPECT_EQ(fs::status(*made).permissions(), fs::perms(0700));
  fs::create_directories(*made / "a/b");
  // The link leads to a folder with content. Removing the tree must unlink it without descending,
  // or "precious" would be deleted as well.
  fs::create_directory_symlink(outside, *made / "a/b/link");
  std::ofstream(*made / "a/file") << "y";
  ASSERT_TRUE(platform::remove_tree(*made));
  EXPECT_FALSE(fs::exists(*made));
  EXPECT_TRUE(fs::exists(outside / "precious"));
  EXPECT_TRUE(platform::remove_tree(*made)) << "a missing folder is fine";
}

}  // namespace
}  // namespace brivel::domain_routing::service

namespace brivel::domain_routing::service {
namespace {

// A routing folder that someone else could change is refused before anything is read or locked.
TEST(RoutingFolderGuard, UnsafeFolderRefusedByModesAndDaemon) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own the folder";
  // Three ways to spoil the folder: writable by everyone, owned by another user, and a link to a
  // different folder. The second needs root for chown().
  const std::vector<std::function<void(const fs::path&)>> spoil = {
      [](const fs::path& f) { fs::create_directories(f); fs::permissions(f, fs::perms(0777)); },
      [](const fs::path& f) { fs::create_directories(f); ASSERT_EQ(::chown(f.c_str(), 4321, 4321), 0); },
      [](const fs::path& f) { fs::create_directories(f.parent_path() / "elsewhere"); fs::create_directory_symlink("elsewhere", f); },
  };
  for (std::size_t i = 0; i < spoil.size(); ++i) {
    platform::TestSysroot mac;
    const fs::path folder = mac.path("/Library/Application Support/Brivel Routing");
    fs::create_directories(folder.parent_path());
    spoil[i](folder);
    // The list is built before the loop body runs, so all three calls have been made before the
    // first check; each has to refuse the folder by itself.
    for (Result<void> outcome : {helper_set_power(501, false), helper_routing_remove(501), run_routing_daemon(501)}) {
      ASSERT_FALSE(outcome) << "case " << i;
      EXPECT_NE(outcome.error().chain().find("Небезопасный каталог"), std::string::npos) << outcome.error().chain();
    }
    // A lock file would show that work began before the folder was checked. In the link case these
    // paths lead into "elsewhere", so that folder is covered too.
    EXPECT_FALSE(fs::exists(folder / "service.lock")) << "case " << i;
    EXPECT_FALSE(fs::exists(folder / "operation.lock")) << "case " << i;
  }
}

// The lock file: a link or a FIFO in its place is refused; a lock file left by a dead daemon is
// simply taken (the lock died with its holder), and the daemon goes on to the power state.
TEST(ServiceLock, PlantedFilesRefusedAndStaleLockTaken) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own the folder";
  platform::TestSysroot mac;
  const fs::path folder = mac.path("/Library/Application Support/Brivel Routing");
  fs::create_directories(folder);
  // With the power off the daemon returns once it is past its lock instead of staying in its loop,
  // so the test can call it directly.
  std::ofstream(folder / "power.json") << "\"stopped\"";
  fs::create_symlink("/dev/zero", folder / "service.lock");
  EXPECT_FALSE(run_routing_daemon(501));
  fs::remove(folder / "service.lock");
  ASSERT_EQ(mkfifo((folder / "service.lock").c_str(), 0600), 0);
  EXPECT_FALSE(run_routing_daemon(501)) << "refused without waiting for a reader";
  fs::remove(folder / "service.lock");
  std::ofstream(folder / "service.lock") << "";
  Result<void> stale = run_routing_daemon(501);
  ASSERT_FALSE(stale);
  // This message is about the power state, so the leftover lock file did not stop the daemon.
  EXPECT_EQ(stale.error().chain(), "Brivel выключена или ожидает завершения восстановления");
}

// Whether the application should reinstall the service, from the files and the status's age.
TEST(NeedsRepair, FromFilesPowerAndStatusAge) {
  platform::TestSysroot mac;
  const fs::path folder = mac.path("/Library/Application Support/Brivel Routing");
  fs::create_directories(folder);
  fs::create_directories(mac.path("/System/Library/CoreServices"));
  std::ofstream(mac.path("/System/Library/CoreServices/SystemVersion.plist"))
      << "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict><key>ProductVersion</key>"
         "<string>26.1</string></dict></plist>";
  const std::uint64_t now = *now_unix_seconds();
  // Writes a status in which only the age and the version vary. The doubled braces are fmt's
  // escape for single ones.
  const auto status = [&](std::uint64_t updated_at, std::string_view version) {
    std::ofstream(folder / "status.json") << fmt::format(
        R"({{"version":"{}","updated_at":{},"ready":true,"message":"m"}})", version, updated_at);
  };
  // Sets the three traces of an installation: the launchd plist, the on/off choice and the owner
  // record. A false flag also deletes what an earlier call wrote, so each call fully decides the
  // plist and the owner record.
  const auto files = [&](bool plist, const char* enabled, bool owner) {
    fs::create_directories(mac.path("/Library/LaunchDaemons"));
    if (plist) std::ofstream(mac.path("/Library/LaunchDaemons/local.brivel.domain-routing.plist")) << "x";
    else fs::remove(mac.path("/Library/LaunchDaemons/local.brivel.domain-routing.plist"));
    std::ofstream(folder / "enabled.json") << enabled;
    if (owner) std::ofstream(folder / "owner.json") << "501";
    else fs::remove(folder / "owner.json");
  };
  files(true, "true\n", true);
  // A minute is the limit; two seconds short of it, so a clock tick during the test cannot cross it.
  status(now - 58, kVersion);
  EXPECT_FALSE(routing_needs_repair());
  status(now - 61, kVersion);
  EXPECT_TRUE(routing_needs_repair());
  // The age is zero here, so the version alone makes the repair due.
  status(now, "0.0.1");
  EXPECT_TRUE(routing_needs_repair());
  status(now + 5, kVersion);
  EXPECT_TRUE(routing_needs_repair()) << "a status from the future";
  // The same 61 s needed a repair above. The stopped power state now outweighs the age, since a
  // service that is off is not expected to publish.
  status(now - 61, kVersion);
  std::ofstream(folder / "power.json") << "\"stopped\"";
  EXPECT_FALSE(routing_needs_repair()) << "the service is off";
  fs::remove(folder / "power.json");
  files(false, "true\n", true);
  EXPECT_TRUE(routing_needs_repair()) << "enabled but the plist is gone";
  // The status is still 61 s old and the plist is missing, yet the choice to turn the service off
  // decides. Without the owner record the same files read as never installed.
  files(false, "false\n", true);
  EXPECT_FALSE(routing_needs_repair()) << "turned off by the user";
  files(false, "false\n", false);
  EXPECT_TRUE(routing_needs_repair()) << "never installed";
}

}  // namespace
}  // namespace brivel::domain_routing::service

namespace brivel::domain_routing::service {
namespace {

// A pass that only tells the test it ran: one byte on a pipe.
class CountedPasses final : public RoutingServiceState {
 public:
  // `out` is the write end of the test's pipe; the object writes to it but does not close it.
  explicit CountedPasses(int out) : out_(out) {}
  Result<std::string> evaluate_routing(const PassContext&) override {
    const char byte = 'p';
    // The pipe does not block, so a full one would lose a count rather than stall the daemon's
    // loop.
    [[maybe_unused]] ssize_t ignored = ::write(out_, &byte, 1);
    return std::string("ok");
  }
  // The status is the same each time and always ready, so a published status that is not ready
  // cannot have come from a pass.
  settings::Status pass_status(const Result<std::string>&) const override {
    settings::Status status;
    status.ready = true;
    return status;
  }
  bool public_sites_failing() const override { return false; }

 private:
  int out_;
};

// The real loop in a child as launchd runs it (its error output appended to "service.log"), with a
// pass that only counts: what wakes it and what it writes.
class DaemonLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the routing folder must be root's";
    fs::create_directories(folder());
    fs::create_directories(data());
    int fds[2];
    // Non-blocking, so that passes() can drain the pipe and come back when it is empty.
    // Close-on-exec keeps both ends out of programs that the daemon starts.
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    passes_.reset(fds[0]);
    passes_write_.reset(fds[1]);
  }
  void TearDown() override {
    // Zero means there is no child, as after a skipped SetUp. kill() with pid 0 would hit the
    // test's whole process group.
    if (child_ > 0) {
      ::kill(child_, SIGKILL);
      ::waitpid(child_, nullptr, 0);
    }
    // The factory is set outside the fixture and would outlive it, holding a descriptor number
    // that may by then belong to another file.
    set_routing_state_factory(nullptr);
  }

  fs::path folder() const { return mac_.path("/Library/Application Support/Brivel Routing"); }
  fs::path data() const { return mac_.path("/Users/root/Library/Application Support/Pathmere"); }

  void start() {
    const int out = passes_write_.get();
    // Set before the fork so that the child inherits it. The number is captured by value because
    // the parent closes its own write end when start() finishes.
    set_routing_state_factory([out] { return std::make_unique<CountedPasses>(out); });
    child_ = ::fork();
    ASSERT_GE(child_, 0);
    if (child_ == 0) {
      // O_APPEND matters once the log is cut back: each write goes to the current end. With a kept
      // offset the next line would land past 1 MiB and the file would be as long as before.
      const int log = ::open((folder() / "service.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      if (log < 0 || ::dup2(log, STDERR_FILENO) < 0) ::_exit(3);
      ::_exit(run_routing_daemon(0) ? 0 : 1);
    }
    passes_write_.reset();
  }

  // Passes run since the last call; waits up to `limit` for at least `at_least` of them.
  int passes(int at_least = 0, std::chrono::milliseconds limit = 0ms) {
    // Bytes add up in `counted_` until enough have come or the time is over, then the sum is
    // handed out and reset. With both defaults the pipe is drained once without sleeping. After a
    // timeout the result can be less than `at_least`, so callers have to check it.
    const auto until = std::chrono::steady_clock::now() + limit;
    do {
      char buffer[256];
      ssize_t got;
      while ((got = ::read(passes_.get(), buffer, sizeof buffer)) > 0) counted_ += static_cast<int>(got);
      if (counted_ >= at_least) break;
      std::this_thread::sleep_for(10ms);
    } while (std::chrono::steady_clock::now() < until);
    return std::exchange(counted_, 0);
  }

  // `count` renames onto `name` in the user's folder, `gap` apart; how long they took.
  std::chrono::milliseconds renames(std::string_view name, int count, std::chrono::milliseconds gap) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
      // Each round also raises events for "incoming.tmp". The loop has to ignore that name too, or
      // the window-state run could not end with zero passes.
      std::ofstream(data() / "incoming.tmp") << i;
      fs::rename(data() / "incoming.tmp", data() / name);
      std::this_thread::sleep_for(gap);
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  }

  platform::TestSysroot mac_;
  platform::UniqueFd passes_;
  platform::UniqueFd passes_write_;
  pid_t child_ = 0;
  int counted_ = 0;
};

TEST_F(DaemonLoop, FolderBurstsSettleUnreadFilesWakeNothingAndTheLogStaysBounded) {
  // Left from a long life: past the 1 MiB bound, so the next line starts the log afresh.
  std::ofstream(folder() / "service.log") << std::string(1'048'600, 'x');
  std::ofstream(folder() / "installation.json") << "not a record";
  start();
  ASSERT_EQ(passes(1, 20s), 1) << "the first pass";

  // The next timed pass is 3 s or more away: 60 renames of a file the pass never reads wakes nothing.
  renames("window-state.json", 60, 10ms);
  // Longer than the 200 ms for which a pass waits on a burst, so a wrongly woken one would have
  // run by now, yet the whole run stays well short of the next timed pass.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(passes(), 0) << "passes woken by a file the pass never reads";

  // 100 renames of the rules over a second or so: each pass first waits 200 ms for more to come.
  passes(1, 10s);
  const std::chrono::milliseconds took = renames("direct-rules.json", 100, 10ms);
  // Leaves time for the pass that follows the last rename to settle, run and be counted.
  std::this_thread::sleep_for(500ms);
  const int burst = passes();
  std::cout << "passes for a burst of 100 renames in " << took.count() << " ms: " << burst << "\n";
  EXPECT_GE(burst, 1);
  // Dividing two durations gives a whole number: a burst of 1,050 ms allows 1050 / 200 = 5, plus
  // 2, so 7 passes. One pass for each rename would give about 100.
  EXPECT_LE(burst, took / 200ms + 2) << "passes for one burst of 100 renames in " << took.count() << " ms";

  const std::uintmax_t size = fs::file_size(folder() / "service.log");
  EXPECT_LT(size, 4096u) << "the log was never cut back";
  std::ifstream log(folder() / "service.log");
  const std::string text{std::istreambuf_iterator<char>(log), {}};
  // The old log held nothing but x, 24 bytes more than 1 MiB. A short file with this sentence in
  // it was therefore cut back and then written again through the child's standard error.
  EXPECT_NE(text.find("Не удалось проверить расположение приложения"), std::string::npos) << text.substr(0, 200);

  ASSERT_EQ(::kill(child_, SIGTERM), 0);
  int status = 0;
  // The exchange clears `child_` before the wait, so TearDown does not signal a pid that has been
  // reaped and may be in use again.
  ASSERT_EQ(::waitpid(std::exchange(child_, 0), &status, 0) > 0, true);
  std::ifstream published(folder() / "status.json");
  Result<settings::Status> last = settings::parse_routing_status(std::string(std::istreambuf_iterator<char>(published), {}));
  ASSERT_TRUE(last) << last.error().chain();
  // The counted passes publish a ready status without this text, so the last file is the one the
  // daemon writes on its way out after SIGTERM.
  EXPECT_TRUE(last->message.starts_with("Доменная маршрутизация остановлена")) << last->message;
  EXPECT_FALSE(last->ready);
}

}  // namespace
}  // namespace brivel::domain_routing::service
