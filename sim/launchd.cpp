#include "sim/launchd.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/core.h>

#include "core/plist.h"
#include "platform/files.h"
#include "platform/sysroot_files.h"
#include "platform/system_path.h"
#include "sim/service_programs.h"

namespace brivel::sim {
namespace {

using Clock = std::chrono::steady_clock;

struct ProcessStat {
  char state = 0;
  int group = 0;
  long long start = 0;
};

std::optional<ProcessStat> process_stat(int pid) {
  if (pid <= 0) return std::nullopt;
  // Read with plain read(2): a process that ends meanwhile makes the read fail with ESRCH, which
  // an ifstream would turn into an exception.
  const int fd = ::open(fmt::format("/proc/{}/stat", pid).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text(4096, '\0');
  const ssize_t got = ::read(fd, text.data(), text.size());
  ::close(fd);
  if (got <= 0) return std::nullopt;
  text.resize(static_cast<std::size_t>(got));
  // The command name may hold blanks and parentheses: fields count from the last ')'.
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 1));
  ProcessStat stat;
  std::string skipped;
  fields >> stat.state >> skipped >> stat.group;  // fields 3, 4, 5
  for (int field = 6; field < 22; ++field) fields >> skipped;
  if (!(fields >> stat.start)) return std::nullopt;
  return stat;
}

// True while a process of the group other than `except` is alive (zombies do not count).
bool group_alive_besides(int group, int except) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const int pid = std::stoi(name);
    if (pid == except) continue;
    std::optional<ProcessStat> stat = process_stat(pid);
    if (stat && stat->group == group && stat->state != 'Z' && stat->state != 'X') return true;
  }
  return false;
}

Result<std::string> string_of(const plist::Value& dict, std::string_view key, bool required) {
  const plist::Value* value = dict.find(key);
  if (value == nullptr) {
    if (required) return fail(fmt::format("the property list has no {}", key));
    return std::string();
  }
  if (value->as_string() == nullptr) return fail(fmt::format("{} is not a string", key));
  return *value->as_string();
}

Result<bool> bool_of(const plist::Value& dict, std::string_view key) {
  const plist::Value* value = dict.find(key);
  if (value == nullptr) return false;
  if (!value->as_bool()) return fail(fmt::format("{} is not a boolean (other forms are not simulated)", key));
  return *value->as_bool();
}

Result<int> seconds_of(const plist::Value& dict, std::string_view key, int otherwise) {
  const plist::Value* value = dict.find(key);
  if (value == nullptr) return otherwise;
  std::optional<std::int64_t> number = value->as_integer();
  if (!number || *number < 0 || *number > 86'400) return fail(fmt::format("{} is not a number of seconds", key));
  return static_cast<int>(*number);
}

// A property list of at most 1 MiB.
Result<std::string> read_bounded(int fd) {
  std::string bytes;
  char buffer[65'536];
  while (bytes.size() <= platform::kMaxReadSize) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got == 0) return bytes;
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(Error::last_system());
    }
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  return fail("the property list is larger than 1 MiB");
}

// Closes every inherited descriptor (the world's lock among them) but the root's and puts the null
// device on the standard streams.
void detach_descriptors() {
  // All but the simulated Mac's root, which the platform opened once and keeps.
  const Result<int> root = platform::sysroot_descriptor();
  if (root && *root > 0) {
    ::syscall(SYS_close_range, 0u, static_cast<unsigned>(*root - 1), 0u);
    ::syscall(SYS_close_range, static_cast<unsigned>(*root + 1), ~0u, 0u);
  } else {
    ::syscall(SYS_close_range, 0u, ~0u, 0u);
  }
  const int null = ::open("/dev/null", O_RDWR);  // becomes 0
  if (null == 0) {
    ::dup2(0, 1);
    ::dup2(0, 2);
  }
}

// The environment launchd gives a system job, plus BRIVEL_SYSROOT so the job sees the same Mac,
// the test that owns this Mac (so what the job starts can end with it) and the sanitizers' settings
// of a test build.
std::vector<std::string> job_environment(const LaunchdJob& job) {
  std::vector<std::string> env{"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "XPC_SERVICE_NAME=" + job.label,
                               "BRIVEL_SYSROOT=" + platform::sysroot().string()};
  const std::string owner = std::string(kOwnerVariable) + "=";
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    if (text.starts_with("ASAN_OPTIONS=") || text.starts_with("UBSAN_OPTIONS=") || text.starts_with("LSAN_OPTIONS=") ||
        text.starts_with(owner)) {
      env.emplace_back(text);
    }
  }
  return env;
}

// The rule of World::failures for the job's program, read at each start: a job that cannot start.
std::optional<Failure> start_failure(const std::filesystem::path& sysroot, const LaunchdJob& job) {
  Result<World> world = read_world(sysroot);
  if (!world || job.program_arguments.empty()) return std::nullopt;
  for (const Failure& failure : world->failures) {
    if (failure.program == job.program_arguments.front()) return failure;
  }
  return std::nullopt;
}

// Forks the job's process: its own process group, killed with the supervisor, stderr to the job's
// StandardErrorPath. It waits until `started` (which records its pid) has run, so the job never
// runs a step that the world does not know of. Returns its pid, or 0 when it could not be forked.
// With `refused` the process writes the rule's text to its log and exits with its code instead.
pid_t spawn_job(const LaunchdJob& job, const std::optional<Failure>& refused, const std::function<void(pid_t)>& started) {
  Result<std::filesystem::path> program = sysroot_program(job.program_arguments.front());
  std::vector<std::string> argv = job.program_arguments;
  if (program) argv.front() = program->string();
  const std::vector<std::string> env = job_environment(job);
  // Opened beneath the root like every file of the simulated Mac; launchd leaves a job whose log it
  // cannot open without one.
  int stderr_fd = -1;
  if (!job.stderr_path.empty()) {
    Result<platform::UniqueFd> log = platform::open_path(platform::system_path(job.stderr_path),
                                                          O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, 0644);
    if (log) stderr_fd = ::fcntl(log->get(), F_DUPFD_CLOEXEC, 3);  // dup2 onto 2 in the job keeps it open there
  }
  int go[2];
  if (::pipe2(go, O_CLOEXEC) != 0) return 0;
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child != 0) {
    if (stderr_fd >= 0) ::close(stderr_fd);
    ::close(go[0]);
    if (child > 0) started(child);
    ::close(go[1]);  // the go-ahead: end of file
    return std::max(child, 0);
  }
  ::setpgid(0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(78);
  ::close(go[1]);
  char ignored;
  while (::read(go[0], &ignored, 1) < 0 && errno == EINTR) {
  }
  if (stderr_fd >= 0) ::dup2(stderr_fd, 2);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGPIPE, SIG_DFL);
  if (!program) ::_exit(78);  // EX_CONFIG, as launchd reports a job it cannot start
  if (refused) {
    [[maybe_unused]] const ssize_t written = ::write(2, refused->err.data(), refused->err.size());
    ::_exit(refused->code);
  }
  std::vector<char*> args;
  for (const std::string& word : argv) args.push_back(const_cast<char*>(word.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& word : env) envp.push_back(const_cast<char*>(word.c_str()));
  envp.push_back(nullptr);
  ::execve(args[0], args.data(), envp.data());
  ::_exit(78);
}

// Changes this supervisor's job record (found by label and supervisor pid).
void record(const std::filesystem::path& sysroot, const std::string& label,
            const std::function<void(LaunchdJob&)>& change) {
  (void)update_world(sysroot, [&](World& world) {
    for (LaunchdJob& job : world.launchd_jobs) {
      if (job.label == label && job.supervisor_pid == ::getpid()) change(job);
    }
  });
}

void forget(const std::filesystem::path& sysroot, const std::string& label) {
  (void)update_world(sysroot, [&](World& world) {
    std::erase_if(world.launchd_jobs,
                  [&](const LaunchdJob& job) { return job.label == label && job.supervisor_pid == ::getpid(); });
  });
}

// True once the job's first process has ended; it is left unreaped, so its pid (the group's id)
// cannot be reused while the group is killed.
bool job_ended(pid_t job) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(job), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == job;
}

// Waits for the job's first process to end, at most `limit`.
bool wait_job_end(pid_t job, const sigset_t& signals, std::chrono::milliseconds limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  for (;;) {
    if (job_ended(job)) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    const long long ms = std::min<long long>(left.count(), 100);
    const timespec wait{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1'000'000};
    siginfo_t info;
    ::sigtimedwait(&signals, &info, &wait);  // SIGCHLD, or the time is up; a second SIGTERM changes nothing
  }
}

// launchd ends whatever the job left in its process group, then collects the job's status. The
// group is empty when this returns (a killed process takes a moment to go).
int end_group(pid_t job) {
  ::kill(-job, SIGKILL);
  for (int round = 0; round < 400 && group_alive_besides(job, job); ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  int status = 0;
  while (::waitpid(job, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

[[noreturn]] void supervise(const std::filesystem::path& sysroot, const LaunchdJob& job) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGCHLD);
  ::sigprocmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGHUP, SIG_IGN);

  // The owner: the test that started this simulated Mac, when it said so.
  int owner = 0;
  long long owner_start = 0;
  if (const char* text = std::getenv(kOwnerVariable)) {
    if (std::sscanf(text, "%d:%lld", &owner, &owner_start) != 2) owner = 0;
  }
  pid_t running = 0;
  bool start_wanted = job.run_at_load || job.keep_alive;
  Clock::time_point next_start = Clock::now();
  Clock::time_point last_start{};
  const auto throttle = std::chrono::seconds(job.throttle_interval);
  for (;;) {
    if (running == 0 && start_wanted && Clock::now() >= next_start) {
      start_wanted = false;
      last_start = Clock::now();
      running = spawn_job(job, start_failure(sysroot, job), [&](pid_t child) {
        const long long started = process_start(child).value_or(0);
        record(sysroot, job.label, [&](LaunchdJob& entry) {
          entry.pid = child;
          entry.pid_start = started;
          entry.runs += 1;
        });
      });
    }
    timespec wait{1, 0};
    if (start_wanted) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next_start - Clock::now());
      const long long ms = std::clamp<long long>(left.count(), 0, 1000);
      wait = timespec{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1'000'000};
    }
    siginfo_t info;
    const int got = ::sigtimedwait(&signals, &info, &wait);
    if (got == SIGTERM || got == SIGINT) break;
    if (owner != 0 && !same_process(owner, owner_start)) break;
    // A simulated Mac that was deleted (a demo folder removed without `brivel-sim stop`) takes its
    // jobs with it.
    if (std::error_code ec; !std::filesystem::exists(world_file(sysroot), ec) && !ec) break;
    if (running != 0 && job_ended(running)) {
      const int status = end_group(running);
      record(sysroot, job.label, [&](LaunchdJob& entry) {
        entry.pid = 0;
        entry.pid_start = 0;
        entry.exited = true;
        entry.last_exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 0;
        entry.last_signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
      });
      running = 0;
      if (job.keep_alive) {
        start_wanted = true;
        next_start = std::max(Clock::now(), last_start + throttle);
      }
    }
  }
  // Bootout: SIGTERM to the group, ExitTimeOut to end, then SIGKILL for whatever is left.
  if (running != 0) {
    ::kill(-running, SIGTERM);
    wait_job_end(running, signals, std::chrono::seconds(job.exit_timeout));
    end_group(running);
  }
  forget(sysroot, job.label);
  ::_exit(0);
}

}  // namespace

Result<LaunchdJob> read_job_plist(std::string_view mac_path) {
  Result<platform::UniqueFd> file =
      platform::open_path(platform::system_path(std::string(mac_path)), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!file) return fail(file.error());
  struct stat info {};
  if (::fstat(file->get(), &info) != 0) return fail(Error::last_system());
  // launchd runs a system job as root: a property list that anyone but root may change is refused.
  if (!S_ISREG(info.st_mode) || info.st_uid != 0 || (info.st_mode & 022) != 0) {
    return fail("Path had bad ownership/permissions");
  }
  Result<std::string> bytes = read_bounded(file->get());
  if (!bytes) return fail(bytes.error());
  Result<plist::Value> root = plist::parse(*bytes);
  if (!root) return fail(root.error());
  if (root->as_dictionary() == nullptr) return fail("the property list is not a dictionary");
  LaunchdJob job;
  job.plist = std::string(mac_path);
  Result<std::string> label = string_of(*root, "Label", true);
  if (!label) return fail(label.error());
  job.label = *label;
  if (job.label.empty() || job.label.find('/') != std::string::npos) return fail("Label is not a job's name");
  const plist::Value* arguments = root->find("ProgramArguments");
  if (arguments == nullptr || arguments->as_array() == nullptr || arguments->as_array()->empty()) {
    return fail("the property list has no ProgramArguments");
  }
  for (const plist::Value& word : *arguments->as_array()) {
    if (word.as_string() == nullptr) return fail("ProgramArguments holds a value that is not a string");
    job.program_arguments.push_back(*word.as_string());
  }
  Result<std::string> stderr_path = string_of(*root, "StandardErrorPath", false);
  Result<bool> run_at_load = bool_of(*root, "RunAtLoad");
  Result<bool> keep_alive = bool_of(*root, "KeepAlive");
  Result<int> throttle = seconds_of(*root, "ThrottleInterval", 10);
  Result<int> exit_timeout = seconds_of(*root, "ExitTimeOut", 20);
  for (const Error* error : {stderr_path ? nullptr : &stderr_path.error(), run_at_load ? nullptr : &run_at_load.error(),
                             keep_alive ? nullptr : &keep_alive.error(), throttle ? nullptr : &throttle.error(),
                             exit_timeout ? nullptr : &exit_timeout.error()}) {
    if (error != nullptr) return fail(*error);
  }
  job.stderr_path = *stderr_path;
  job.run_at_load = *run_at_load;
  job.keep_alive = *keep_alive;
  job.throttle_interval = *throttle;
  job.exit_timeout = *exit_timeout;
  return job;
}

Result<int> start_supervisor(const std::filesystem::path& sysroot, const LaunchdJob& job) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return fail(Error::last_system());
  const pid_t middle = ::fork();
  if (middle < 0) {
    Error error = Error::last_system();
    ::close(report[0]);
    ::close(report[1]);
    return fail(error);
  }
  if (middle == 0) {
    // A new session, and a grandchild, so that neither the caller's process group nor its wait
    // covers the supervisor.
    ::setsid();
    const pid_t supervisor = ::fork();
    if (supervisor == 0) {
      detach_descriptors();
      supervise(sysroot, job);
    }
    (void)!::write(report[1], &supervisor, sizeof supervisor);
    ::_exit(supervisor > 0 ? 0 : 1);
  }
  ::close(report[1]);
  pid_t supervisor = -1;
  const ssize_t got = ::read(report[0], &supervisor, sizeof supervisor);
  ::close(report[0]);
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  if (got != sizeof supervisor || supervisor <= 0) return fail("cannot start the job's supervisor");
  return static_cast<int>(supervisor);
}

std::optional<long long> process_start(int pid) {
  std::optional<ProcessStat> stat = process_stat(pid);
  if (!stat || stat->state == 'Z' || stat->state == 'X') return std::nullopt;
  return stat->start;
}

bool same_process(int pid, long long start) {
  std::optional<long long> actual = process_start(pid);
  return actual && *actual == start;
}

bool is_supervisor(int pid, long long start, const std::filesystem::path& program) {
  if (!same_process(pid, start)) return false;
  // By the file, not its name: the sim's program lies in each sysroot as a second name of the build's.
  std::error_code ec;
  const bool same = std::filesystem::equivalent(fmt::format("/proc/{}/exe", pid), program, ec);
  return !ec && same;
}

void stop_launchd_jobs(const std::filesystem::path& sysroot, const std::filesystem::path& program) {
  Result<World> world = read_world(sysroot);
  if (!world) return;
  // The supervisor is held first, so it can neither restart the job nor die before the job's group
  // is killed (its death alone would end only the job's first process).
  std::vector<LaunchdJob> ours;
  for (const LaunchdJob& job : world->launchd_jobs) {
    // A supervisor is a fork of the process that loaded the job: of launchctl (the sim's program),
    // or of this very program when it made the demo itself (a test does).
    if (is_supervisor(job.supervisor_pid, job.supervisor_start, program) ||
        is_supervisor(job.supervisor_pid, job.supervisor_start, sysroot / kSimProgramInRoot) ||
        is_supervisor(job.supervisor_pid, job.supervisor_start, "/proc/self/exe")) {
      ::kill(job.supervisor_pid, SIGSTOP);
      ours.push_back(job);
    }
  }
  for (const LaunchdJob& job : ours) {
    // The group's id stays reserved while any member lives, so it is ours when its first process
    // is ours or when no process holds that pid at all (the first process is gone, members left).
    const std::optional<ProcessStat> first = process_stat(job.pid);
    if (job.pid != 0 && (!first || first->start == job.pid_start)) ::kill(-job.pid, SIGKILL);
    if (same_process(job.supervisor_pid, job.supervisor_start)) ::kill(job.supervisor_pid, SIGKILL);
  }
  // Wait (briefly) until they are gone, so a test's end really is the end of its processes.
  for (int round = 0; round < 200; ++round) {
    const bool any = std::any_of(ours.begin(), ours.end(), [](const LaunchdJob& job) {
      return same_process(job.supervisor_pid, job.supervisor_start) || (job.pid != 0 && group_alive_besides(job.pid, 0));
    });
    if (!any) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  (void)update_world(sysroot, [](World& w) { w.launchd_jobs.clear(); });
}

}  // namespace brivel::sim
