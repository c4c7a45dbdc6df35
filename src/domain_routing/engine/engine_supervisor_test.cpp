/*
 * Runs supervise_engine and stop_engine against a temporary system root, with shell scripts as
 * real engine processes and scripted replies for the command-line tools. The fixture owns the
 * supervisor state; the tool runner holds a reference to it and derives its route answers from
 * whether that state's engine process is alive. A test arranges replies or files, calls
 * supervise() once per evaluation pass, then looks at the state, the files, the recorded tool
 * calls and the notices. The tests at the end need no engine: they feed dig output to the probe
 * functions directly.
 */
#include "domain_routing/engine/engine_supervisor.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "control/fake_tool_runner.h"
#include "domain_routing/engine/engine_probes.h"
#include "domain_routing/engine/engine_process_record.h"
#include "domain_routing/routing_folder.h"
#include "platform/test_sysroot.h"
#include "platform/tools.h"

namespace brivel::domain_routing::engine {
namespace {

using control::FakeToolRunner;

const std::string kEngine = routing_file(kEngineProgramFile).string();
const std::string kConfigPath = routing_file(kEngineConfigFile).string();

// "route -n get" as macOS prints it.
std::string route_get_text(std::string_view asked, std::string_view destination, std::string_view mask,
                           std::string_view gateway, std::string_view interface, std::string_view flags) {
  // An empty mask or gateway leaves its line out altogether, so a caller can build a reply that
  // lacks the field rather than one with a blank value.
  std::string out = fmt::format("   route to: {}\ndestination: {}\n", asked, destination);
  if (!mask.empty()) out += fmt::format("       mask: {}\n", mask);
  if (!gateway.empty()) out += fmt::format("    gateway: {}\n", gateway);
  out += fmt::format("  interface: {}\n      flags: <{}>\n", interface, flags);
  out += " recvpipe  sendpipe  ssthresh  rtt,msec    rttvar  hopcount      mtu     expire\n";
  out += "       0         0         0         0         0         0      1500         0 \n";
  return out;
}

std::string default_route(std::string_view asked) {
  return route_get_text(asked, "default", "default", "192.168.1.1", "en0", "UP,GATEWAY,DONE,STATIC,PRCLONING,GLOBAL");
}
std::string tun_route(std::string_view asked) {
  return route_get_text(asked, "198.19.0.0", "255.255.128.0", "198.18.0.1", "utun89", "UP,GATEWAY,DONE,STATIC,PRCLONING");
}
std::string guard_route(std::string_view asked) {
  return route_get_text(asked, "198.19.0.0", "255.255.0.0", "127.0.0.1", "lo0", "UP,GATEWAY,REJECT,DONE,STATIC");
}

std::string netstat_text(std::string_view scoped_gateway) {
  std::string out =
      "Routing tables\n\nInternet:\n"
      "Destination        Gateway            Flags               Netif Expire\n"
      "default            192.168.1.1        UGScg                 en0       \n";
  if (!scoped_gateway.empty()) out += fmt::format("default            {:<18} UGScIg                en0       \n", scoped_gateway);
  out += "127                127.0.0.1          UCS                   lo0       \n";
  return out;
}

// The tool runner of these tests: scripted replies, except that "route -n get" answers like the Mac
// would while the engine runs: the probe address through utun89 once the engine's process is alive.
class MacTools final : public control::ToolRunner {
 public:
  // Alive and not a zombie; looked at without reaping it.
  static bool running(pid_t pid) {
    // With WNOHANG, waitid also returns 0 when the child has not exited, and then leaves si_pid at
    // 0; an exited child puts its pid there. WNOWAIT leaves the exit status for EngineChild to
    // collect. A pid that was already reaped makes waitid fail, which counts as not running.
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
  }

  explicit MacTools(const EngineSupervisor& state) : state_(state) {}

  // Route lookups and the DNS health query are answered here from live state; any other command
  // gets its scripted reply. Both kinds still pass through the fake, so that its call list is
  // complete for the tests that count calls.
  Result<control::ToolOutput> run(std::string_view program, const std::vector<std::string>& args,
                                  std::chrono::seconds limit) override {
    if (program == tools::kRoute && args.size() == 3 && args[1] == "get") {
      (void)fake->run(program, args, limit);  // recorded only
      const std::string& address = args[2];
      // A planted answer is removed as it is given. A test can thus show a foreign or guard route
      // to the check before the start, while the next lookup of the same address reflects the
      // engine.
      if (auto found = routes.find(address); found != routes.end()) {
        std::string answer = std::move(found->second);
        routes.erase(found);
        return FakeToolRunner::exited(0, std::move(answer));
      }
      // The engine's route shows once its process has said so (the test engines touch a file).
      const bool engine_up = state_.child && !state_.child->wait_status() && running(state_.child->pid()) &&
                             std::filesystem::exists(tun_marker);
      // Only the probe address ever resolves to utun89; the others stay on en0 even while the
      // engine runs.
      if (address == kTunProbeAddress && engine_up && tun_shows) return FakeToolRunner::exited(0, tun_route(address));
      return FakeToolRunner::exited(0, default_route(address));
    }
    // args[2] is the port in "@server -p port ...". Queries to other ports fall through to the
    // script.
    if (program == tools::kDig && args.size() > 3 && args[2] == "15455") {
      (void)fake->run(program, args, limit);  // recorded only
      return health_answer;
    }
    return fake->run(program, args, limit);
  }
  // The recorded calls go with the old runner, so counts taken afterwards cover only what ran
  // since.
  void reset_script() { fake = std::make_unique<FakeToolRunner>(); }

  // Held by pointer so that a test can swap the script while this object stays installed as the
  // tool runner.
  std::unique_ptr<FakeToolRunner> fake = std::make_unique<FakeToolRunner>();
  std::map<std::string, std::string> routes;  // the next answer for an address, used once
  // False hides the engine's route although its process lives, which is how a lost or late TUN
  // route is played.
  bool tun_shows = true;
  std::filesystem::path tun_marker;
  // Unlike the entries in routes, this answer is not used up; it holds until dig_answers replaces
  // it. The default lies in 198.19.x.x and so passes the check.
  Result<control::ToolOutput> health_answer = FakeToolRunner::exited(0, "198.19.0.7\n");

 private:
  const EngineSupervisor& state_;
};

// Evaluates the expression once and prints the whole error chain on failure. ASSERT_TRUE returns
// from the enclosing function, so this fits only functions that return void.
#define ASSERT_OK(expression)                              \
  do {                                                     \
    Result<void> outcome_ = (expression);                  \
    ASSERT_TRUE(outcome_) << outcome_.error().chain();     \
  } while (false)

class EngineSupervisorTest : public ::testing::Test {
 public:
  // StartFailures also calls this before each of its cases, so it must work on a folder that
  // already exists and put back every input a case may change.
  void SetUp() override {
    std::filesystem::create_directories(sysroot_.path(kRoutingFolder));
    tools_.tun_marker = sysroot_.root() / "tun-up";
    // exec makes the sleep take over the shell's pid, so a signal to the recorded pid reaches the
    // process that is really running.
    engine_script("exec sleep 30");
    // The scoped default already names the gateway in inputs_, so a plain start needs no route
    // change.
    script(netstat_text("192.168.1.1"), FakeToolRunner::exited(0));
    inputs_.gateway = "192.168.1.1";
    inputs_.interface = "en0";
    inputs_.resolver = "1.1.1.1";
  }

  void TearDown() override {
    // The pid is read first because stopping clears state_.child. Signal 0 only asks whether the
    // pid exists; an exited but unreaped child would still answer, so the check also proves the
    // reaping.
    const pid_t pid = state_.child ? state_.child->pid() : -1;
    stop_engine(state_);
    if (pid > 0) {
      EXPECT_NE(::kill(pid, 0), 0) << "the engine process is left behind";
    }
  }

  // `prologue` runs before the engine counts as started (a trap set there is in place for the stop).
  void engine_script(std::string_view body, std::string_view prologue = "") {
    const std::filesystem::path file = sysroot_.path(kEngine);
    // A body containing "exit" gets no touch line, so an engine meant to die at once does not
    // announce a TUN route first.
    std::ofstream(file) << "#!/bin/sh\n"
                        << prologue
                        << (body.find("exit") == std::string_view::npos ? "touch '" + tools_.tun_marker.string() + "'\n" : "")
                        << body << "\n";
    ::chmod(file.c_str(), 0755);
  }
  // A fresh script: the routing table and the engine's check.
  void script(std::string table, control::ToolOutput check) {
    // The reset comes first, since it discards every reply registered so far; replies a test adds
    // itself must follow this call.
    tools_.reset_script();
    tools_.fake->reply(std::string(tools::kNetstat), {"-rn", "-f", "inet"}, FakeToolRunner::exited(0, std::move(table)));
    tools_.fake->reply(kEngine, {"check", "-c", kConfigPath}, std::move(check));
  }
  void dig_answers(control::ToolOutput output) { tools_.health_answer = std::move(output); }
  Result<void> supervise() { return supervise_engine(state_, inputs_, ports_); }
  // An empty first_arg counts every call to the program. Otherwise only args[0] is compared, which
  // for the route commands here is "-n".
  std::size_t calls(std::string_view program, std::string_view first_arg = {}) const {
    std::size_t count = 0;
    for (const auto& call : tools_.fake->calls_to(program)) count += first_arg.empty() || call.args.at(0) == first_arg;
    return count;
  }
  std::filesystem::path routing_path(std::string_view name) const { return sysroot_.path(routing_file(name).string()); }
  // A file that cannot be opened reads as an empty string, so an emptiness check also covers a
  // missing file.
  std::string read(std::string_view name) const {
    std::ifstream in(routing_path(name));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  platform::TestSysroot sysroot_;
  // Declared before tools_, which keeps a reference to it; members are destroyed in reverse order,
  // so the state outlives the runner that looks at it.
  EngineSupervisor state_;
  MacTools tools_{state_};
  control::ScopedToolRunner installed_{tools_};
  EngineInputs inputs_;
  std::vector<std::string> notices_;
  int gate_resets_ = 0;
  EngineSupervisorPorts ports_{
      [this](std::string title, std::string, std::string, settings::Outcome outcome) {
        // The supervisor's only notice here reports a completed restart, so another outcome fails
        // the test that caused it.
        EXPECT_EQ(outcome, settings::Outcome::Success);
        notices_.push_back(std::move(title));
      },
      [this] { ++gate_resets_; }};
};

TEST_F(EngineSupervisorTest, StartsOnceAndOnlyChecksWhileNothingChanges) {
  Result<void> first = supervise();
  ASSERT_TRUE(first) << first.error().chain();
  ASSERT_TRUE(state_.child && state_.config);
  const pid_t pid = state_.child->pid();
  // The ten characters are the brace, the newline, two spaces, the five of the quoted dns and the
  // colon: this pins an indented layout with dns as the first key.
  EXPECT_EQ(read(kEngineConfigFile).substr(0, 10), "{\n  \"dns\":");
  struct stat info {};
  ASSERT_EQ(::stat(routing_path(kEngineConfigFile).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(routing_path(kEngineLogFile).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(routing_path(kScopedRoutesFile)));  // the scoped default was there
  EXPECT_EQ(gate_resets_, 1);

  // Starts the call counts at zero, so that the numbers below belong to the second pass alone.
  script(netstat_text("192.168.1.1"), FakeToolRunner::exited(0));
  ASSERT_OK(supervise());
  EXPECT_EQ(state_.child->pid(), pid);
  EXPECT_EQ(tools_.fake->calls().size(), 3u);  // netstat, one route lookup, one dig
  EXPECT_EQ(calls(tools::kRoute), 1u);
  EXPECT_EQ(calls(kEngine), 0u);
  EXPECT_TRUE(notices_.empty());

  inputs_.rules.direct.zones.insert("zone.example");  // a new configuration: restart without a notice
  ASSERT_OK(supervise());
  EXPECT_NE(state_.child->pid(), pid);
  // Fails only if the old process is both dead and reaped by the time supervise() returns.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_TRUE(notices_.empty());
  // The running engine is the one recorded for a daemon that follows a killed one.
  EXPECT_NE(read(kEngineProcessFile).find(fmt::format("\"pid\":{},", state_.child->pid())), std::string::npos)
      << read(kEngineProcessFile);
  ASSERT_EQ(::stat(routing_path(kEngineProcessFile).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// Every way the supervisor lets its engine go drops the record: a stop, and the state replaced.
TEST_F(EngineSupervisorTest, AStoppedEngineIsNoLongerRecorded) {
  ASSERT_OK(supervise());
  ASSERT_TRUE(std::filesystem::exists(routing_path(kEngineProcessFile)));
  stop_engine(state_);
  EXPECT_FALSE(std::filesystem::exists(routing_path(kEngineProcessFile)));

  script(netstat_text("192.168.1.1"), FakeToolRunner::exited(0));
  ASSERT_OK(supervise());
  ASSERT_TRUE(std::filesystem::exists(routing_path(kEngineProcessFile)));
  const pid_t pid = state_.child->pid();
  // The move assignment has to stop the engine it overwrites. The temporary holds no engine, so
  // its destructor cannot be what ends the process.
  state_ = EngineSupervisor{};
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_FALSE(std::filesystem::exists(routing_path(kEngineProcessFile)));
}

// Takes one state through four passes: a foreign gateway, an add that fails, an add that works,
// and an unreadable journal. The journal written for the second pass is still there in the third,
// so the order matters.
TEST_F(EngineSupervisorTest, KeepsTheScopedDefaultRouteJournaled) {
  // Another gateway holds the interface's scoped default: nothing is started.
  script(netstat_text("192.168.1.254"), FakeToolRunner::exited(0));
  Result<void> taken = supervise();
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().chain(), "Прямой маршрут интерфейса занят другим шлюзом");
  EXPECT_FALSE(state_.child);

  // No scoped default: journaled before the route is added.
  script(netstat_text(""), FakeToolRunner::exited(0));
  const std::vector<std::string> add{"-n", "add", "-net", "default", "192.168.1.1", "-ifscope", "en0"};
  // The command exits with 0 and tells of the failure only in its text, so the exit status alone
  // must not count as success.
  tools_.fake->reply(std::string(tools::kRoute), add, 
                     FakeToolRunner::exited(0, "add net default: gateway 192.168.1.1: File exists\n",
                                            "route: writing to routing socket: File exists\n"));
  // An entry for another interface. Withdrawing or adding the en0 entry must leave it untouched,
  // in its place before the new one.
  std::ofstream(routing_path(kScopedRoutesFile)) << R"([{"gateway":"10.0.0.1","interface":"en1"}])";
  Result<void> exists = supervise();
  ASSERT_FALSE(exists);
  EXPECT_NE(exists.error().chain().find("File exists"), std::string::npos) << exists.error().chain();
  EXPECT_EQ(read(kScopedRoutesFile), R"([{"gateway":"10.0.0.1","interface":"en1"}])");  // ours withdrawn

  script(netstat_text(""), FakeToolRunner::exited(0));
  tools_.fake->reply(std::string(tools::kRoute), add, FakeToolRunner::exited(0));
  ASSERT_OK(supervise());
  EXPECT_EQ(read(kScopedRoutesFile),
            R"([{"gateway":"10.0.0.1","interface":"en1"},{"gateway":"192.168.1.1","interface":"en0"}])");

  // A journal that cannot be read stops the call before any route change.
  std::ofstream(routing_path(kScopedRoutesFile)) << "[{";
  // The count before the failing call is the baseline; an equal count after it shows that the call
  // ran no route command.
  const std::size_t adds = calls(tools::kRoute, "-n") - calls(tools::kRoute, "get");
  EXPECT_FALSE(supervise());
  EXPECT_EQ(calls(tools::kRoute, "-n") - calls(tools::kRoute, "get"), adds);
}

TEST_F(EngineSupervisorTest, RestartsADeadEngineWithOneNotice) {
  ASSERT_OK(supervise());
  ::kill(state_.child->pid(), SIGKILL);
  ::usleep(50'000);
  // One call does it all: it finds the engine gone, starts another and passes the check, which
  // uses up restart_notice. The first start added no notice, so the list holds exactly one.
  ASSERT_OK(supervise());
  EXPECT_EQ(notices_, std::vector<std::string>{"Перезапущен обработчик доменных правил"});
  ASSERT_OK(supervise());
  EXPECT_EQ(notices_.size(), 1u);
}

TEST_F(EngineSupervisorTest, ThirdFailedDnsCheckStopsTheEngine) {
  ASSERT_OK(supervise());
  dig_answers(FakeToolRunner::exited(0, "198.18.0.2\n"));
  for (int i = 1; i <= 3; ++i) {
    Result<void> checked = supervise();
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().chain(), "Локальный DNS-обработчик не подтвердил виртуальный адрес");
    // The engine survives failures 1 and 2 and is gone after the third, within the same call that
    // returns the error.
    EXPECT_EQ(state_.child.has_value(), i < 3) << i;
  }
  EXPECT_TRUE(state_.restart_notice);
  // The count returns to zero with the stop, so the next engine gets three attempts of its own
  // rather than being stopped at its first failure.
  EXPECT_EQ(state_.dns_failures, 0);
  dig_answers(FakeToolRunner::exited(0, "198.19.0.9\n"));
  ASSERT_OK(supervise());
  EXPECT_TRUE(state_.child);
  EXPECT_EQ(notices_.size(), 1u);
}

TEST_F(EngineSupervisorTest, AVanishedTunRouteStopsTheEngine) {
  ASSERT_OK(supervise());
  // The process keeps running; only the lookup of the probe address now falls back to en0. Unlike
  // a failed DNS check, one such answer is enough to stop the engine.
  tools_.tun_shows = false;
  Result<void> checked = supervise();
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().chain(), "Маршрут доменного TUN изменён; обработчик будет восстановлен");
  EXPECT_FALSE(state_.child);
  EXPECT_TRUE(state_.restart_notice);
}

TEST_F(EngineSupervisorTest, AnEngineWhoseRouteNeverShowsIsLeftForTheNextCall) {
  tools_.tun_shows = false;
  Result<void> started = supervise();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().chain(), "Маршрут TUN-обработчика не появился");
  ASSERT_TRUE(state_.child);
  // With child set and config empty, the next call cannot take this engine for one that matches
  // the rules, so it replaces it.
  EXPECT_FALSE(state_.config);
  const pid_t first = state_.child->pid();
  tools_.tun_shows = true;
  ASSERT_OK(supervise());
  EXPECT_NE(state_.child->pid(), first);
  EXPECT_EQ(::kill(first, 0), -1);
  // The first engine never passed a check, so replacing it is a late start and not a repair worth
  // a notice.
  EXPECT_TRUE(notices_.empty());
}

// Each case changes one thing after a fresh SetUp and expects the start to fail with its own
// message and no accepted configuration.
TEST_F(EngineSupervisorTest, StartFailures) {
  const struct {
    std::string_view name;
    std::function<void(EngineSupervisorTest&)> arrange;
    // Only the beginning of the error chain is compared, so a case need not spell out any text
    // that follows.
    std::string message;
  } cases[] = {
      {"engine dies at start", [](EngineSupervisorTest& t) { t.engine_script("echo 'FATAL bad' >&2; exit 1"); },
       "TUN-обработчик завершился; подробности в engine.log"},
      {"check refuses",
       [](EngineSupervisorTest& t) {
         t.script(netstat_text("192.168.1.1"), FakeToolRunner::exited(1, "", "FATAL unknown field\n"));
       },
       kEngine + " (exit status: 1): FATAL unknown field"},
      {"range taken by another route",
       [](EngineSupervisorTest& t) {
         // Planted on the last of the addresses that must be free, so the start has to look beyond
         // the probe address to find the conflict.
         t.tools_.routes["198.19.128.2"] =
             route_get_text("198.19.128.2", "198.19.0.0", "255.255.0.0", "10.9.0.1", "utun7", "UP,GATEWAY,DONE,STATIC");
       },
       "Диапазон виртуальных адресов занят маршрутом 198.19.0.0"},
      {"our guard route without its marker",
       [](EngineSupervisorTest& t) { t.tools_.routes["198.19.0.2"] = guard_route("198.19.0.2"); },
       "Диапазон виртуальных адресов занят маршрутом 198.19.0.0"},
  };
  for (const auto& c : cases) {
    SetUp();
    c.arrange(*this);
    Result<void> started = supervise();
    ASSERT_FALSE(started) << c.name;
    EXPECT_EQ(started.error().chain().substr(0, c.message.size()), c.message) << c.name << ": " << started.error().chain();
    EXPECT_FALSE(state_.config) << c.name;
    // A case may leave an exited engine in the state; without the stop the next case would not
    // begin from an empty one.
    stop_engine(state_);
    // Planted answers that were not asked for would otherwise be given in the next case.
    tools_.routes.clear();
  }
}

TEST_F(EngineSupervisorTest, FailedCheckLeavesNoEngineAndKeepsTheFile) {
  script(netstat_text("192.168.1.1"), FakeToolRunner::exited(1, "", "FATAL x\n"));
  ASSERT_FALSE(supervise());
  EXPECT_FALSE(state_.child);
  // The check reads the configuration from this path, so the file is written before the verdict,
  // and a refusal does not remove it.
  EXPECT_FALSE(read(kEngineConfigFile).empty());
  EXPECT_EQ(calls(kEngine, "run"), 0u);
}

TEST_F(EngineSupervisorTest, OurGuardRouteWithItsMarkerLetsTheStartGoOn) {
  // The same guard route without this file is refused in StartFailures; the marker is what makes
  // it count as our own.
  std::ofstream(routing_path(kVirtualGuardFile)) << "true";
  // Used once: the look before the start sees the guard, and later lookups of this address see the
  // engine's TUN route.
  tools_.routes["198.19.0.2"] = guard_route("198.19.0.2");
  tools_.routes["198.19.128.2"] = guard_route("198.19.128.2");
  ASSERT_OK(supervise());
  EXPECT_TRUE(state_.child);
}

TEST_F(EngineSupervisorTest, CutsTheLogOnlyPastItsLimit) {
  // The limit itself is still allowed: a log of 1048576 bytes is kept and one of 1048577 is cut.
  for (const auto& [size, kept] : {std::pair{kEngineLogLimit, true}, std::pair{kEngineLogLimit + 1, false}}) {
    // The log is looked at when an engine starts, so a running one has to go first. In the first
    // round there is nothing to stop.
    stop_engine(state_);
    { std::ofstream(routing_path(kEngineLogFile)) << std::string(size, 'x'); }
    ASSERT_OK(supervise());
    // Compared with >= because the size need not stay exact once an engine has the log open; a cut
    // log is far below the limit.
    EXPECT_EQ(std::filesystem::file_size(routing_path(kEngineLogFile)) >= kEngineLogLimit, kept) << size;
  }
}

TEST_F(EngineSupervisorTest, StopKillsAnEngineThatIgnoresSigterm) {
  // The prologue runs before the marker is touched, so SIGTERM is already ignored when the start
  // succeeds. The short sleeps mean that a sleep orphaned by the kill ends within 0.05 seconds.
  engine_script("while :; do sleep 0.05; done", "trap '' TERM\n");
  ASSERT_OK(supervise());
  const pid_t pid = state_.child->pid();
  const auto start = std::chrono::steady_clock::now();
  stop_engine(state_);
  // Waiting at least the full grace period shows that SIGTERM came first and the kill only after
  // it went unheeded.
  EXPECT_GE(std::chrono::steady_clock::now() - start, kStopGrace);
  EXPECT_EQ(::kill(pid, 0), -1);
}

TEST_F(EngineSupervisorTest, AnEngineLogThatIsALinkOrAPipeIsRefused) {
  std::filesystem::create_symlink("/etc/passwd", routing_path(kEngineLogFile));
  Result<void> linked = supervise();
  ASSERT_FALSE(linked);
  // ELOOP is what open reports when told not to follow a link, so the refusal comes from opening
  // the file itself.
  EXPECT_EQ(linked.error().os_error(), ELOOP);
  EXPECT_FALSE(state_.child);

  // Removes the link, not the file it points to.
  std::filesystem::remove(routing_path(kEngineLogFile));
  ASSERT_EQ(::mkfifo(routing_path(kEngineLogFile).c_str(), 0600), 0);  // no reader: must not block
  Result<void> piped = supervise();
  ASSERT_FALSE(piped);
  EXPECT_FALSE(state_.child);
}

TEST_F(EngineSupervisorTest, AJournalThatIsNoRegularFileStopsBeforeAnyRouteChange) {
  // Without a scoped default the supervisor has to read the journal before it may add the route,
  // which is what brings it to the bad file.
  script(netstat_text(""), FakeToolRunner::exited(0));
  ASSERT_EQ(::mkfifo(routing_path(kScopedRoutesFile).c_str(), 0600), 0);
  Result<void> piped = supervise();
  ASSERT_FALSE(piped);
  EXPECT_NE(piped.error().chain().find("Ожидался обычный файл"), std::string::npos) << piped.error().chain();
  std::filesystem::remove(routing_path(kScopedRoutesFile));
  // 2097152 blanks in a regular file: this time the size is refused, before the content matters.
  std::ofstream(routing_path(kScopedRoutesFile)) << std::string(2 * 1024 * 1024, ' ');
  Result<void> large = supervise();
  ASSERT_FALSE(large);
  EXPECT_NE(large.error().chain().find("слишком большой"), std::string::npos) << large.error().chain();
  // Covers both calls, since the script was not reset between them.
  EXPECT_EQ(calls(tools::kRoute, "-n"), 0u);
}

TEST(EngineProbeAnswers, PublicAddressLines) {
  const struct {
    std::string_view output;
    bool expected;
  } cases[] = {{"93.184.216.34\n", true}, {"198.19.0.5\n", false}, {"10.0.0.1\n", false}, {"172.31.0.1\n", false},
               {"224.0.0.1\n", false},    {"0.0.0.0\n", false},    {"172.32.0.1\n", true}, {"198.18.0.5\n", true},
               {" 93.184.216.34\n", false}, {"127.0.0.1\r\n169.254.1.1\n8.8.8.8\r\n", true},
               {"255.255.255.255\n", false}, {"", false}, {"93.184.216.034\n", false}};
  for (const auto& c : cases) EXPECT_EQ(has_public_ipv4_line(c.output), c.expected) << '"' << c.output << '"';
}

TEST(EngineProbeAnswers, VirtualAddressLines) {
  // A Result, because a failed dig is passed in as it is and must count as no virtual address.
  const struct {
    Result<std::string> output;
    bool expected;
  } cases[] = {{"198.19.3.7\n", true},
               {"198.18.0.2\n", false},
               {"198.19.3.7\r\n", true},
               {"198.19.100.100  \n", false},  // 16 bytes: skipped
               {"x\n198.19.0.1", true},
               {std::unexpected(Error::message("dig failed")), false}};
  for (const auto& c : cases) EXPECT_EQ(dig_answer_has_virtual_ip(c.output), c.expected) << (c.output ? *c.output : "error");
}

TEST(EngineProbeAnswers, DirectDnsAndCiscoServerNames) {
  FakeToolRunner tools;
  control::ScopedToolRunner installed(tools);
  const std::vector<std::string> direct{"@127.0.0.1", "-p", "15454", "example.com", "A", "+short", "+time=2", "+tries=1"};
  // Two replies to the same command, given in order: the virtual address fails the first check and
  // the public one passes the second.
  tools.reply(std::string(tools::kDig), direct, FakeToolRunner::exited(0, "198.19.0.4\n"));
  tools.reply(std::string(tools::kDig), direct, FakeToolRunner::exited(0, "93.184.215.14\n"));
  Result<void> first = check_direct_dns();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().chain(), "Прямой DNS не подтвердил реальный адрес; доменные правила сохранены");
  EXPECT_TRUE(check_direct_dns());

  tools.reply_any(std::string(tools::kDig), FakeToolRunner::exited(9, ";; no servers could be reached\n"));
  Result<std::vector<std::string>> cisco = resolve_cisco_server("vpn.corp.example");
  ASSERT_FALSE(cisco);
  EXPECT_EQ(cisco.error().display(), "Не удалось разрешить имя сервера Cisco vpn.corp.example через прямой DNS Brivel");
  // The server name lookup must use port 15454, the same direct DNS that check_direct_dns asks.
  EXPECT_EQ(tools.calls().back().args.at(2), "15454");
}

}  // namespace
}  // namespace brivel::domain_routing::engine
