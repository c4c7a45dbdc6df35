// The sim's launchd with real processes: jobs started at load, restarted after a crash, stopped by
// bootout (also from inside the job), and never left running after their test.
#include "sim/launchd.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/plist.h"
#include "sim/fixture.h"
#include "sim/test_run.h"

namespace brivel::sim {
namespace {

using namespace std::chrono_literals;

// Each call gives the exit code and output of one launchctl command. The job goes on changing
// under its supervisor afterwards, so the tests read its state from the world again instead of
// from what the command left.
Ran launchctl(const std::vector<std::string>& args) { return run("/bin/launchctl", args); }

// Polls every 10 ms until `done` holds. The condition is tested before the deadline, so it runs at
// least once, even with a limit of zero. It may run hundreds of times, so it must be repeatable.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 8s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A zombie counts as dead, because process_start gives none for it, whereas kill(pid, 0) would
// still succeed on a child that nobody has reaped.
bool alive(pid_t pid) { return process_start(pid).has_value(); }

// The processes whose process group is `group`.
std::vector<pid_t> group_members(pid_t group) {
  std::vector<pid_t> members;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Entries such as "self" or "meminfo" are not processes, and std::stoi would throw on them.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    // A process that ended since the folder was listed gives -1 here, which matches no real group.
    // Zombies keep their group until they are reaped, hence the second check.
    if (::getpgid(pid) == group && alive(pid)) members.push_back(pid);
  }
  return members;
}

// A test puts a program and its property list into mac_, loads the job with launchctl, and then
// watches it from outside through job (the world's record), log_of (its standard error) and
// group_members (the real processes).
class LaunchdTest : public ::testing::Test {
 protected:
  // A skip in SetUp keeps the test body from running, so without root these tests are reported as
  // skipped, not as failed.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the system domain's property lists must be root's";
  }

  // A shell script of the sysroot as the job's program.
  void write_program(const std::string& mac_path, const std::string& body) {
    // relative_path drops the leading slash. Joining an absolute path would replace the root, and
    // the script would land in the host's own /usr/local.
    const std::filesystem::path file = mac_.root() / std::filesystem::path(mac_path).relative_path();
    std::filesystem::create_directories(file.parent_path());
    // The temporary stream closes at the end of the statement. Linux refuses to execute a file
    // that is still open for writing (ETXTBSY), so it must be closed before the job starts.
    std::ofstream(file) << "#!/bin/sh\n" << body;
    std::filesystem::permissions(file, std::filesystem::perms(0755));
  }

  // Returns the path as the Mac sees it, without the sysroot, which is the form that launchctl
  // bootstrap takes.
  std::string write_plist(const std::string& label, plist::Array arguments, int exit_timeout = 2) {
    // KeepAlive makes the job start again after every exit until bootout, and the ThrottleInterval
    // of 1 s keeps the waits for a restart well within the 8 s of eventually.
    plist::Dictionary dict{{"Label", label},
                           {"ProgramArguments", std::move(arguments)},
                           {"RunAtLoad", true},
                           {"KeepAlive", true},
                           {"ThrottleInterval", 1},
                           {"ExitTimeOut", exit_timeout},
                           {"StandardErrorPath", "/var/log/" + label + ".log"}};
    const std::string mac_path = "/Library/LaunchDaemons/" + label + ".plist";
    std::filesystem::create_directories(mac_.root() / "Library/LaunchDaemons");
    std::filesystem::create_directories(mac_.root() / "var/log");
    Result<std::string> xml = plist::write_xml(plist::Value(std::move(dict)));
    EXPECT_TRUE(xml);
    std::ofstream(mac_.root() / std::filesystem::path(mac_path).relative_path()) << *xml;
    return mac_path;
  }

  // Without a job of that label the result is a default record with pid 0, so waiting for `pid !=
  // 0` covers both a job not yet loaded and one between two runs. Each call looks at the world
  // anew; a test that compares several fields keeps one returned copy.
  LaunchdJob job(const std::string& label) {
    for (const LaunchdJob& job : mac_.world().launchd_jobs) {
      if (job.label == label) return job;
    }
    return LaunchdJob{};
  }

  // A log that does not exist yet reads as an empty string, so this can be polled before the job
  // has written anything.
  std::string log_of(const std::string& label) {
    std::stringstream text;
    text << std::ifstream(mac_.root() / "var/log" / (label + ".log")).rdbuf();
    return text.str();
  }

  // Its destructor also runs when a failed ASSERT leaves a test before its bootout, so a job still
  // loaded then ends with the fixture.
  SysrootFixture mac_;
};

// A job that says it started, keeps a child in its process group, and ends on SIGTERM.
constexpr const char* kWorker =
    "echo \"started in $BRIVEL_SYSROOT as $XPC_SERVICE_NAME: $*\" >&2\n"
    "trap 'echo stopping >&2; exit 0' TERM\n"
    "sleep 600 &\n"
    "while :; do sleep 0.05; done\n";

// The worker and its property list in a simulated Mac of the test's own.
void write_worker_job(const SysrootFixture& mac, const std::string& label, bool keep_alive) {
  // The fixture is a parameter because some callers build one of their own, whose end or death is
  // what they test.
  const std::filesystem::path program = mac.root() / "usr/local/libexec/worker";
  std::filesystem::create_directories(program.parent_path());
  std::ofstream(program) << "#!/bin/sh\n" << kWorker;
  std::filesystem::permissions(program, std::filesystem::perms(0755));
  std::filesystem::create_directories(mac.root() / "Library/LaunchDaemons");
  // ThrottleInterval, ExitTimeOut and StandardErrorPath are left out, so these jobs run with what
  // read_job_plist gives for missing keys, and their callers cannot use log_of.
  Result<std::string> xml = plist::write_xml(plist::Value(plist::Dictionary{
      {"Label", label}, {"ProgramArguments", plist::Array{"/usr/local/libexec/worker"}}, {"RunAtLoad", true},
      {"KeepAlive", keep_alive}}));
  ASSERT_TRUE(xml);
  std::ofstream(mac.root() / "Library/LaunchDaemons" / (label + ".plist")) << *xml;
}

// Follows one job through load, crash, restart and bootout. The order matters: the log checks at
// the end rely on the first run having ended by SIGKILL and the second by SIGTERM.
TEST_F(LaunchdTest, RunsTheJobRestartsItAfterACrashAndBootoutEndsItsGroup) {
  write_program("/usr/local/libexec/worker", kWorker);
  const std::string plist = write_plist("local.test.worker", {"/usr/local/libexec/worker", "--daemon", "501"});
  ASSERT_EQ(launchctl({"bootstrap", "system", plist}).code, 0);
  // A successful bootstrap only means that the job is loaded; its supervisor records the pid
  // later, on its own.
  ASSERT_TRUE(eventually([&] { return job("local.test.worker").pid != 0; }));
  const pid_t first = job("local.test.worker").pid;
  EXPECT_EQ(::getpgid(first), first);  // its own process group
  // The worker writes its start line and sets its trap before it starts a child, so two members
  // also mean that the first line is in the log before the crash below. The loop's short sleeps
  // can make it three, hence `>=`.
  ASSERT_TRUE(eventually([&] { return group_members(first).size() >= 2; }));  // the shell and its sleep

  const Ran printed = launchctl({"print", "system/local.test.worker"});
  EXPECT_EQ(printed.code, 0);
  EXPECT_TRUE(printed.out.starts_with("system/local.test.worker = {\n\tactive count = 1\n\tpath = " + plist +
                                      "\n\ttype = LaunchDaemon\n\tstate = running\n"))
      << printed.out;
  // The tab and the newline make the whole line match, so pid 12 is not found in "pid = 123".
  EXPECT_NE(printed.out.find("\tpid = " + std::to_string(first) + "\n"), std::string::npos);

  // A crash: launchd ends the rest of the group and starts the job again, no sooner than the
  // ThrottleInterval (1 s) after the first start.
  const long long first_start = job("local.test.worker").pid_start;
  ::kill(first, SIGKILL);
  // The pid is 0 between the crash and the restart, so a changed pid alone would not show a new
  // run.
  ASSERT_TRUE(eventually([&] {
    const pid_t now = job("local.test.worker").pid;
    return now != 0 && now != first;
  }));
  // The SIGKILL went to the shell alone. Its `sleep 600` would live on for minutes, so an empty
  // group shows that the supervisor killed the rest.
  EXPECT_TRUE(eventually([&] { return group_members(first).empty(); }));
  const LaunchdJob restarted = job("local.test.worker");
  // Start times are in clock ticks. At 100 ticks a second the bound is 100 * 95 / 100 = 95 ticks,
  // or 0.95 s, which leaves a little room below the full second. Multiplying first matters, since
  // 95 / 100 is 0 in integers.
  EXPECT_GE(restarted.pid_start - first_start, ::sysconf(_SC_CLK_TCK) * 95 / 100);
  EXPECT_EQ(restarted.runs, 2);
  EXPECT_EQ(restarted.last_signal, SIGKILL);

  const Ran out = launchctl({"bootout", "system/local.test.worker"});
  EXPECT_EQ(out.code, 0) << out.err;
  // There is no polling here: bootout must not return before the group is gone and the job is out
  // of the world.
  EXPECT_TRUE(group_members(restarted.pid).empty());
  EXPECT_TRUE(mac_.world().launchd_jobs.empty());
  // Both runs wrote to the StandardErrorPath, the second one until SIGTERM.
  const std::string start = "started in " + mac_.root().string() + " as local.test.worker: --daemon 501\n";
  const std::string log = log_of("local.test.worker");
  // Two start lines in a row, with no "stopping" between them, fit a first run killed by SIGKILL,
  // which no trap can catch.
  EXPECT_TRUE(log.starts_with(start + start)) << log;
  EXPECT_TRUE(log.ends_with("stopping\n")) << log;
  EXPECT_EQ(launchctl({"print", "system/local.test.worker"}).code, 113);
}

// An ignored signal stays ignored in child processes, so SIGTERM ends neither the shell nor its
// sleeps. Only the SIGKILL after the ExitTimeOut of 1 s can.
TEST_F(LaunchdTest, BootoutKillsAJobThatIgnoresSigtermAfterItsExitTimeout) {
  write_program("/usr/local/libexec/stubborn", "trap '' TERM\nwhile :; do sleep 0.05; done\n");
  const std::string plist = write_plist("local.test.stubborn", {"/usr/local/libexec/stubborn"}, 1);
  ASSERT_EQ(launchctl({"bootstrap", "system", plist}).code, 0);
  ASSERT_TRUE(eventually([&] { return job("local.test.stubborn").pid != 0; }));
  // The pid is kept now because job() finds no record after bootout.
  const pid_t pid = job("local.test.stubborn").pid;
  EXPECT_EQ(launchctl({"bootout", "system/local.test.stubborn"}).code, 0);
  EXPECT_FALSE(alive(pid));
  EXPECT_TRUE(group_members(pid).empty());
}

TEST_F(LaunchdTest, AJobWhoseProgramHasAFailureRuleExitsAtEveryStartUntilTheRuleGoes) {
  write_program("/usr/local/libexec/worker", kWorker);
  // The rule names the program by its Mac path and gives the exit code and the text for standard
  // error that each start then produces.
  mac_.change([](World& w) { w.failures.push_back(Failure{"/usr/local/libexec/worker", 3, "cannot start\n"}); });
  const std::string plist = write_plist("local.test.worker", {"/usr/local/libexec/worker"});
  ASSERT_EQ(launchctl({"bootstrap", "system", plist}).code, 0);
  // Waits for a moment with at least two starts counted and none running, so the exit code and
  // both log lines can be checked.
  ASSERT_TRUE(eventually([&] { return job("local.test.worker").runs >= 2 && job("local.test.worker").pid == 0; }));
  EXPECT_EQ(job("local.test.worker").last_exit_code, 3);
  EXPECT_TRUE(log_of("local.test.worker").starts_with("cannot start\ncannot start\n")) << log_of("local.test.worker");
  // The script's own first line is missing, so its body never ran while the rule stood.
  EXPECT_EQ(log_of("local.test.worker").find("started in"), std::string::npos);
  // Nothing loads the job again; the next KeepAlive restart has to notice that the rule is gone.
  mac_.change([](World& w) { w.failures.clear(); });
  EXPECT_TRUE(eventually([&] { return log_of("local.test.worker").find("started in") != std::string::npos; }));
  EXPECT_EQ(launchctl({"bootout", "system/local.test.worker"}).code, 0);
}

TEST_F(LaunchdTest, AJobBootsItselfOut) {
  // As the routing daemon removes itself: launchctl started from inside the job's own process
  // group, not waited for; launchd ends the job (and that launchctl with it).
  write_program("/usr/local/libexec/leaver",
                "sleep 0.2\n\"$BRIVEL_SYSROOT/bin/launchctl\" bootout system/local.test.leaver </dev/null >/dev/null 2>&1 &\n"
                "while :; do sleep 0.05; done\n");
  const std::string plist = write_plist("local.test.leaver", {"/usr/local/libexec/leaver"});
  ASSERT_EQ(launchctl({"bootstrap", "system", plist}).code, 0);
  // The script sleeps 0.2 s before it leaves, which gives the 10 ms polling time to see the pid.
  ASSERT_TRUE(eventually([&] { return job("local.test.leaver").pid != 0; }));
  const pid_t pid = job("local.test.leaver").pid;
  // The launchctl that asked for this is in the group being killed, so the supervisor has to
  // finish the removal without it.
  EXPECT_TRUE(eventually([&] { return mac_.world().launchd_jobs.empty(); }));
  EXPECT_TRUE(eventually([&] { return group_members(pid).empty(); }));
  EXPECT_EQ(launchctl({"print", "system/local.test.leaver"}).code, 113);
}

TEST_F(LaunchdTest, RefusesWhatLaunchctlRefuses) {
  write_program("/usr/local/libexec/worker", kWorker);
  const std::string plist = write_plist("local.test.refused", {"/usr/local/libexec/worker"});
  const std::string outside = write_plist("local.test.outside", {"/bin/sleep", "600"});
  // The label is disabled before it was ever loaded; the setting belongs to the label and makes
  // the first case below fail.
  EXPECT_EQ(launchctl({"disable", "system/local.test.refused"}).code, 0);
  const struct {
    std::vector<std::string> args;
    int code;
    std::string err;
  } cases[] = {
      {{"bootstrap", "system", plist}, 5, "Bootstrap failed: 5: Input/output error\n"},  // disabled
      {{"bootstrap", "system", outside},
       2,
       outside + ": /bin/sleep is not a program of the simulated Mac\nBootstrap failed: 2: No such file or directory\n"},
      {{"bootstrap", "system", "/Library/LaunchDaemons/missing.plist"},
       5,
       "/Library/LaunchDaemons/missing.plist: No such file or directory (os error 2)\nBootstrap failed: 5: Input/output error\n"},
      {{"print", "system/local.test.refused"},
       113,
       "Bad request.\nCould not find service \"local.test.refused\" in domain for system\n"},
      {{"bootout", "system/local.test.refused"}, 113, "Boot-out failed: 113: Could not find specified service\n"},
      {{"print", "gui/501/local.test.refused"}, 64, ""},
      {{"kickstart", "system/local.test.refused"}, 64, ""},
  };
  for (const auto& c : cases) {
    const Ran ran = launchctl(c.args);
    EXPECT_EQ(ran.code, c.code) << c.args[0] << " " << c.args.back();
    // For usage errors (64) only the code is checked; the empty text in the table is no
    // expectation.
    if (c.code != 64) {
      EXPECT_EQ(ran.err, c.err);
    }
  }

  // The same property list that failed with 5 above now loads, so the disabled label was the only
  // obstacle.
  EXPECT_EQ(launchctl({"enable", "system/local.test.refused"}).code, 0);
  EXPECT_EQ(launchctl({"bootstrap", "system", plist}).code, 0);
  const Ran twice = launchctl({"bootstrap", "system", plist});
  EXPECT_EQ(twice.code, 37);
  EXPECT_EQ(twice.err, "Bootstrap failed: 37: Operation already in progress\n");

  // Only root changes the system domain.
  std::filesystem::permissions(mac_.root(), std::filesystem::perms(0755));
  std::filesystem::copy_file("/usr/bin/setpriv", mac_.root() / "usr/bin/setpriv");  // the host's, to drop root
  for (const std::string verb : {"bootout", "disable", "enable"}) {
    // setpriv gives up root and all supplementary groups and then executes launchctl, which it
    // needs by its full host path.
    Result<control::ToolOutput> user = control::run_tool(
        "/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", (mac_.root() / "bin/launchctl").string(),
                             verb, "system/local.test.refused"},
        std::chrono::seconds(10));
    ASSERT_TRUE(user) << user.error().chain();
    EXPECT_EQ(user->err, verb == "bootout" ? "Boot-out failed: 1: Operation not permitted\n"
                                           : "Not privileged to set domain overrides.\n");
  }
  // The refused bootout left the job loaded.
  EXPECT_EQ(mac_.world().launchd_jobs.size(), 1u);

  // A property list that others may change would let them choose what runs as root.
  std::filesystem::permissions(mac_.root() / std::filesystem::path(outside).relative_path(),
                               std::filesystem::perms(0666));
  // This list failed with 2 above because of its program. Now the file's mode is reported instead,
  // so that check comes before the one on the program.
  EXPECT_EQ(launchctl({"bootstrap", "system", outside}).err,
            outside + ": Path had bad ownership/permissions\nBootstrap failed: 5: Input/output error\n");
}

TEST_F(LaunchdTest, BootoutSignalsOnlyItsOwnSupervisor) {
  // A world file edited to name another live process (with its true start time) as a supervisor.
  const pid_t bystander = ::fork();
  // The child is a copy of the test process, fixture included. _exit ends it without running
  // destructors or the rest of the tests.
  if (bystander == 0) {
    ::pause();
    ::_exit(0);
  }
  // The start time has to be readable before the record is forged, since it is dereferenced there.
  ASSERT_TRUE(eventually([&] { return process_start(bystander).has_value(); }));
  mac_.change([&](World& world) {
    LaunchdJob forged;
    forged.label = "local.test.forged";
    forged.program_arguments = {"/usr/local/libexec/worker"};
    forged.supervisor_pid = bystander;
    // With the true start time, a check of pid and start alone would accept the bystander. Only
    // the program it runs tells it from a supervisor.
    forged.supervisor_start = *process_start(bystander);
    world.launchd_jobs.push_back(forged);
  });
  EXPECT_EQ(launchctl({"bootout", "system/local.test.forged"}).code, 113);
  // The bystander is not reaped yet, so a fatal signal would leave a zombie, which alive reports
  // as dead.
  EXPECT_TRUE(alive(bystander));
  // Although bootout answers 113, the forged record is dropped.
  EXPECT_TRUE(mac_.world().launchd_jobs.empty());
  ::kill(bystander, SIGKILL);
  ::waitpid(bystander, nullptr, 0);
}

TEST_F(LaunchdTest, KeepsAJobsFilesInsideTheSysroot) {
  // A planted folder link cannot send the job's log to the host, and a FIFO as the property list
  // is refused at once instead of blocking launchctl.
  const std::filesystem::path outside = mac_.root().string() + "-outside";
  std::filesystem::create_directories(outside);
  write_program("/usr/local/libexec/worker", kWorker);
  const std::string plist = write_plist("local.test.planted", {"/usr/local/libexec/worker"});
  // write_plist made a real log folder, which has to go before the link can take its name.
  std::filesystem::remove_all(mac_.root() / "var/log");
  std::filesystem::create_directory_symlink(outside, mac_.root() / "var/log");
  ASSERT_EQ(launchctl({"bootstrap", "system", plist}).code, 0);
  // The job has to run even though its log path leads out of the sysroot.
  ASSERT_TRUE(eventually([&] { return job("local.test.planted").pid != 0; }));
  EXPECT_EQ(launchctl({"bootout", "system/local.test.planted"}).code, 0);
  EXPECT_TRUE(std::filesystem::is_empty(outside));
  // This folder lies beside the root, not in it, so the test removes it itself.
  std::filesystem::remove_all(outside);

  // The FIFO belongs to root and others cannot write to it, so it is its type that gets refused.
  ASSERT_EQ(::mkfifo((mac_.root() / "Library/LaunchDaemons/fifo.plist").c_str(), 0644), 0);
  const Ran fifo = launchctl({"bootstrap", "system", "/Library/LaunchDaemons/fifo.plist"});
  EXPECT_EQ(fifo.code, 5);
  EXPECT_EQ(fifo.err,
            "/Library/LaunchDaemons/fifo.plist: Path had bad ownership/permissions\nBootstrap failed: 5: Input/output error\n");
}

TEST_F(LaunchdTest, ParallelBootstrapsLoadTheJobOnce) {
  write_program("/usr/local/libexec/worker", kWorker);
  const std::string plist = write_plist("local.test.once", {"/usr/local/libexec/worker"});
  // Starting at -1 keeps a caller without a result from counting as a success. Each thread writes
  // only its own element, and the vector keeps its size while they run.
  std::vector<int> codes(20, -1);
  std::vector<std::thread> callers;
  for (int& code : codes) callers.emplace_back([&] { code = launchctl({"bootstrap", "system", plist}).code; });
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 0), 1);
  // 1 + 19 accounts for all 20 callers, so none failed in another way.
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 37), 19);
  ASSERT_EQ(mac_.world().launchd_jobs.size(), 1u);
  ASSERT_TRUE(eventually([&] { return job("local.test.once").pid != 0; }));
  EXPECT_EQ(job("local.test.once").runs, 1);
  EXPECT_EQ(launchctl({"bootout", "system/local.test.once"}).code, 0);
}

TEST_F(LaunchdTest, NothingOutlivesTheSimulatedMac) {
  pid_t job_pid = 0;
  int supervisor = 0;
  {
    SysrootFixture other;
    write_worker_job(other, "local.test.left", false);
    ASSERT_EQ(launchctl({"bootstrap", "system", "/Library/LaunchDaemons/local.test.left.plist"}).code, 0);
    ASSERT_TRUE(eventually([&] { return !other.world().launchd_jobs.empty() && other.world().launchd_jobs[0].pid != 0; }));
    // Both pids are copied inside the block, because the world ends with its fixture.
    job_pid = other.world().launchd_jobs[0].pid;
    supervisor = other.world().launchd_jobs[0].supervisor_pid;
  }
  // Checked at once, without polling: the fixture's destructor must have ended the supervisor and
  // the group before it returns.
  EXPECT_FALSE(alive(supervisor));
  EXPECT_TRUE(group_members(job_pid).empty());
}

TEST_F(LaunchdTest, ADeletedSimulatedMacTakesItsJobs) {
  write_worker_job(mac_, "local.test.orphan", true);
  ASSERT_EQ(launchctl({"bootstrap", "system", "/Library/LaunchDaemons/local.test.orphan.plist"}).code, 0);
  ASSERT_TRUE(eventually([&] { return job("local.test.orphan").pid != 0; }));
  // Keeps the whole record, since the pids cannot be looked up once the world file is deleted.
  const LaunchdJob running = job("local.test.orphan");
  std::filesystem::remove(world_file(mac_.root()));
  EXPECT_TRUE(eventually([&] { return !alive(running.supervisor_pid) && group_members(running.pid).empty(); }));
}

TEST_F(LaunchdTest, AKilledTestLeavesNothingRunning) {
  // A test process that dies (a time limit's SIGKILL) before its fixture ends.
  int report[2];
  // With O_CLOEXEC the programs started from the child do not inherit the pipe. A copy of the
  // write end in one of them would keep the reads below from seeing the end of the pipe if the
  // child died early.
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  const pid_t test = ::fork();
  if (test == 0) {
    // Built after the fork, so the owner that the supervisor watches is the child, not the test
    // runner.
    SysrootFixture doomed;
    write_worker_job(doomed, "local.test.doomed", true);
    run("/bin/launchctl", {"bootstrap", "system", "/Library/LaunchDaemons/local.test.doomed.plist"});
    LaunchdJob job;
    // At most 500 tries of 10 ms, about 5 s. If the job never starts, the child still reports,
    // with pid 0, and the parent fails instead of waiting forever.
    for (int tries = 0; tries < 500 && job.pid == 0; ++tries, ::usleep(10'000)) {
      if (!doomed.world().launchd_jobs.empty()) job = doomed.world().launchd_jobs.front();
    }
    const int pids[2] = {job.supervisor_pid, job.pid};
    (void)!::write(report[1], pids, sizeof pids);
    (void)!::write(report[1], doomed.root().c_str(), doomed.root().native().size());
    ::pause();
  }
  ::close(report[1]);
  int pids[2] = {0, 0};
  // Blocks until the child reports. The pids come first because their size is fixed; the path
  // takes whatever follows.
  ASSERT_EQ(::read(report[0], pids, sizeof pids), static_cast<ssize_t>(sizeof pids));
  char folder[4096] = {};
  const ssize_t folder_size = ::read(report[0], folder, sizeof folder - 1);
  ::close(report[0]);
  ASSERT_NE(pids[1], 0);
  ::kill(test, SIGKILL);
  ::waitpid(test, nullptr, 0);
  // SIGKILL ran no destructor in the child, so the supervisor itself has to notice that its owner
  // is gone.
  EXPECT_TRUE(eventually([&] { return !alive(pids[0]) && group_members(pids[1]).empty(); }));
  // The child's fixture never removed its folder, so the parent does, if a path arrived.
  if (folder_size > 0) std::filesystem::remove_all(std::string(folder, static_cast<std::size_t>(folder_size)));
}

}  // namespace
}  // namespace brivel::sim
