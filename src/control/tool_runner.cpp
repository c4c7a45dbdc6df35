#include "control/tool_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "control/operation_context.h"
#include "platform/system_path.h"

extern char** environ;

namespace brivel::control {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kOutputCap = 1'048'576;
constexpr std::size_t kReadChunk = 8'192;
constexpr int kReadsPerPass = 16;
constexpr MonotonicClock::duration kChildEndWait = 5ms;
constexpr MonotonicClock::duration kCancelWait = 40ms;
constexpr MonotonicClock::duration kReapStep = 10ms;
constexpr MonotonicClock::duration kReapBudget = 200ms;

std::atomic<ToolRunner*> g_runner{nullptr};

// Children killed but not reaped within the reaping budget. Every later run tries them again, so
// a long-running daemon collects no zombies.
std::mutex g_abandoned_mutex;
std::vector<pid_t> g_abandoned;

void reap_abandoned() {
  std::lock_guard lock(g_abandoned_mutex);
  std::erase_if(g_abandoned, [](pid_t pid) {
    int status = 0;
    const pid_t reaped = waitpid(pid, &status, WNOHANG);
    return reaped == pid || (reaped < 0 && errno == ECHILD);
  });
}

void abandon(pid_t pid) {
  std::lock_guard lock(g_abandoned_mutex);
  g_abandoned.push_back(pid);
}

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    reset(std::exchange(other.fd_, -1));
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// One output pipe's read end and what was kept of it.
struct Stream {
  Fd fd;
  std::string data;
  bool ended = false;
};

// One pass over a pipe: at most 16 reads; what does not fit under the cap is read and dropped, so
// the program never blocks on a full pipe.
Result<void> read_pass(Stream& stream, char* buffer) {
  if (stream.ended) return {};
  for (int reads = 0; reads < kReadsPerPass; ++reads) {
    const ssize_t got = read(stream.fd.get(), buffer, kReadChunk);
    if (got > 0) {
      const std::size_t room = kOutputCap - stream.data.size();
      stream.data.append(buffer, std::min(room, static_cast<std::size_t>(got)));
    } else if (got == 0) {
      stream.ended = true;
      stream.fd.reset();
      return {};
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return {};
    } else if (errno != EINTR) {
      return fail(Error::last_system());
    }
  }
  return {};
}

class Child {
 public:
  Child(pid_t pid, Fd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  const std::optional<int>& status() const { return status_; }
  // Readable once the child has ended; invalid where pidfd_open is not available.
  const Fd& pidfd() const { return pidfd_; }

  // Asks without waiting whether the child has ended.
  Result<void> query_end() {
    if (status_) return {};
    int status = 0;
    for (;;) {
      const pid_t reaped = waitpid(pid_, &status, WNOHANG);
      if (reaped == pid_) {
        status_ = status;
        return {};
      }
      if (reaped == 0) return {};
      if (errno != EINTR) return fail(Error::last_system());
    }
  }

  // Kills the whole group and reaps the child, giving up after the budget (the child then joins
  // the abandoned list). Returns `error` for the caller to pass up.
  Error kill_group(Error error) {
    kill(-pid_, SIGKILL);
    if (!status_) kill(pid_, SIGKILL);
    const MonotonicClock::time_point start = MonotonicClock::now();
    while (!status_) {
      (void)query_end();
      if (status_) break;
      if (MonotonicClock::now() - start >= kReapBudget) {
        abandon(pid_);
        break;
      }
      wait_step();
    }
    return error;
  }

 private:
  void wait_step() {
    const int step_ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(kReapStep).count());
    if (pidfd_.valid()) {
      pollfd entry{pidfd_.get(), POLLIN, 0};
      poll(&entry, 1, step_ms);
    } else {
      timespec step{0, step_ms * 1'000'000L};
      nanosleep(&step, nullptr);
    }
  }

  pid_t pid_;
  Fd pidfd_;
  std::optional<int> status_;
};

Error start_failure(std::string_view program, Error cause) {
  return std::move(cause).context("Не удалось запустить " + std::string(program));
}

Result<void> make_pipe(Fd& read_end, Fd& write_end) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return fail(Error::last_system());
  read_end.reset(ends[0]);
  write_end.reset(ends[1]);
  return {};
}

// This process's environment without the variables whose names start with one of `dropped_prefixes`.
std::vector<char*> environment_without(const std::vector<std::string_view>& dropped_prefixes) {
  std::vector<char*> kept;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view variable(*entry);
    const std::string_view name = variable.substr(0, variable.find('='));
    const bool dropped = std::any_of(dropped_prefixes.begin(), dropped_prefixes.end(),
                                     [&](std::string_view prefix) { return name.starts_with(prefix); });
    if (!dropped) kept.push_back(*entry);
  }
  kept.push_back(nullptr);
  return kept;
}

// The kernel's struct sigaction (rt_sigaction), so the child never goes through a library wrapper
// that keeps state in the memory it shares with the parent.
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  unsigned long mask;
};
constexpr int kKernelSignals = 64;

struct ChildStart {
  int program_fd;
  int null_fd;
  int out_fd;
  int err_fd;
  char* const* argv;
  char* const* envp;
  int exec_error;  // the child's one write outside its stack: why there was no exec
};

// In the child, which shares the parent's memory until the exec (CLONE_VM | CLONE_VFORK): only raw
// system calls and no write to memory but its own stack and `exec_error`. The parent is suspended
// until the exec or the child's end, so it reads `exec_error` with no pipe and no second wake-up.
// Starts the program from the checked descriptor, never by a path looked up again. A script (#!) is
// read by its interpreter through /dev/fd/N, which a close-on-exec descriptor would no longer name:
// only then is it kept open.
int exec_child(void* argument) {
  ChildStart& start = *static_cast<ChildStart*>(argument);
  // All signals are blocked here (the parent blocked them for the clone). A handler of the parent
  // must never run on this shared memory: reset them before unblocking; SIGPIPE to the default
  // even where the process ignores it.
  for (int sig = 1; sig <= kKernelSignals; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    KernelSigaction current{};
    if (syscall(SYS_rt_sigaction, sig, nullptr, &current, sizeof current.mask) != 0) continue;
    if (current.handler == SIG_DFL || (current.handler == SIG_IGN && sig != SIGPIPE)) continue;
    const KernelSigaction fallback{SIG_DFL, 0, nullptr, 0};
    syscall(SYS_rt_sigaction, sig, &fallback, nullptr, sizeof fallback.mask);
  }
  const unsigned long empty = 0;
  long failed = syscall(SYS_setpgid, 0, 0);
  if (failed == 0) failed = syscall(SYS_rt_sigprocmask, SIG_SETMASK, &empty, nullptr, sizeof empty);
  if (failed == 0) failed = syscall(SYS_dup2, start.null_fd, STDIN_FILENO) < 0;
  if (failed == 0) failed = syscall(SYS_dup2, start.out_fd, STDOUT_FILENO) < 0;
  if (failed == 0) failed = syscall(SYS_dup2, start.err_fd, STDERR_FILENO) < 0;
  if (failed == 0) {
    // path-ok: the empty name starts the descriptor platform::open_program checked (AT_EMPTY_PATH)
    syscall(SYS_execveat, start.program_fd, "", start.argv, start.envp, AT_EMPTY_PATH);
    if (errno == ENOENT && syscall(SYS_fcntl, start.program_fd, F_SETFD, 0) == 0) {
      // path-ok: as above, the checked descriptor itself
      syscall(SYS_execveat, start.program_fd, "", start.argv, start.envp, AT_EMPTY_PATH);
    }
  }
  // errno is the parent thread's (shared memory), which is suspended until this child ends.
  start.exec_error = errno != 0 ? errno : ENOEXEC;
  syscall(SYS_exit_group, 127);
  return 127;
}

Fd open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  // Close-on-exec by definition; the pid cannot be reused before we reap it.
  return Fd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
#else
  (void)pid;
  return Fd();
#endif
}

// The child's stack, for the few calls before its exec.
constexpr std::size_t kChildStack = 64 * 1024;

// The host's null device, every child's standard input: opened once, kept for the process's life.
Result<int> null_device() {
  static std::atomic<int> kept{-1};
  if (const int fd = kept.load(std::memory_order_acquire); fd >= 0) return fd;
  // path-ok: the host's null device is the child's standard input, not a file of the simulated Mac
  const int opened = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (opened < 0) return fail(Error::last_system());
  int expected = -1;
  if (!kept.compare_exchange_strong(expected, opened, std::memory_order_acq_rel)) {
    close(opened);  // another thread's copy won
    return expected;
  }
  return opened;
}

// A started child: its pid and, where the kernel gives one, a descriptor that wakes a poll at its end.
struct Started {
  pid_t pid = -1;
  Fd pidfd;
};

// Starts the program from `program_fd` in a process group of its own, standard input the null
// device, both outputs on the given descriptors. Returns once the exec has happened; a failed exec
// is the system's error, its child reaped. vfork-style: a large parent (the daemon, ASan builds)
// pays no page-table copy.
Result<Started> spawn(std::string_view program, int program_fd, const std::vector<std::string>& args,
                      const std::vector<std::string_view>& dropped_prefixes, int out_fd, int err_fd) {
  std::vector<std::string> words;
  words.reserve(args.size() + 1);
  words.emplace_back(program);  // as on a Mac: argv[0] is the path the caller named
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  std::vector<char*> environment = environment_without(dropped_prefixes);

  Result<int> null_fd = null_device();
  if (!null_fd) return fail(null_fd.error());

  const auto stack = std::make_unique_for_overwrite<char[]>(kChildStack);
  ChildStart start{program_fd, *null_fd, out_fd, err_fd, argv.data(), environment.data(), 0};
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  // The pidfd comes with the clone where the kernel knows CLONE_PIDFD, saving a call per run.
  int pidfd = -1;
  pid_t pid = clone(exec_child, stack.get() + kChildStack, CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD, &start,
                    &pidfd);
  if (pid < 0 && errno == EINVAL) {
    pidfd = -1;
    pid = clone(exec_child, stack.get() + kChildStack, CLONE_VM | CLONE_VFORK | SIGCHLD, &start);
  }
  const int clone_error = errno;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) return fail(Error::system(clone_error));
  Started started{pid, Fd(pidfd)};
  if (start.exec_error != 0) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return fail(Error::system(start.exec_error));
  }
  if (!started.pidfd.valid()) started.pidfd = open_pidfd(pid);
  return started;
}

// The wait loop: reads both pipes and watches the child until it has ended and both pipes are at
// end of file, or until the context or the deadline stops the run.
Result<ToolOutput> wait_for(std::string_view program, Child& child, Stream& out, Stream& err,
                            MonotonicClock::time_point deadline, bool has_cancel_token) {
  char buffer[kReadChunk];
  // A program just started has neither written nor ended yet: the first look is the poll's.
  for (bool first = true;; first = false) {
    if (Result<void> checked = check_operation(); !checked) return fail(child.kill_group(checked.error()));
    const MonotonicClock::time_point now = MonotonicClock::now();
    if (now >= deadline) {
      return fail(child.kill_group(Error::message("Истекло время ожидания " + std::string(program))));
    }
    if (!first) {
      for (Stream* stream : {&out, &err}) {
        if (Result<void> read = read_pass(*stream, buffer); !read) return fail(child.kill_group(read.error()));
      }
      if (Result<void> queried = child.query_end(); !queried) return fail(child.kill_group(queried.error()));
      if (child.status() && out.ended && err.ended) {
        return ToolOutput{std::move(out.data), std::move(err.data), *child.status()};
      }
    }

    pollfd entries[3];
    nfds_t count = 0;
    for (Stream* stream : {&out, &err}) {
      if (!stream->ended) entries[count++] = pollfd{stream->fd.get(), POLLIN, 0};
    }
    // The pidfd wakes the wait the moment the child ends, instead of the next 5 ms step.
    if (!child.status() && child.pidfd().valid()) entries[count++] = pollfd{child.pidfd().get(), POLLIN, 0};

    MonotonicClock::duration wait = deadline - now;
    if (out.ended && err.ended) {
      wait = kChildEndWait;
    } else if (has_cancel_token) {
      wait = kCancelWait;
    }
    wait = std::min(wait, deadline - MonotonicClock::now());
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(wait).count();
    const int timeout = static_cast<int>(std::clamp<decltype(millis)>(millis, 1, INT_MAX));
    if (poll(entries, count, timeout) < 0 && errno != EINTR) {
      return fail(child.kill_group(Error::last_system()));
    }
  }
}

Result<ToolOutput> spawn_and_wait(std::string_view program, const std::vector<std::string>& args,
                                  std::chrono::seconds limit, const std::vector<std::string_view>& dropped_prefixes) {
  reap_abandoned();
  const OperationContext context = current_operation_context();
  const MonotonicClock::time_point deadline = tool_run_deadline(limit);

  Result<platform::UniqueFd> checked = platform::open_program(program);
  if (!checked) return fail(start_failure(program, checked.error()));

  Stream out;
  Stream err;
  Fd out_write;
  Fd err_write;
  if (Result<void> made = make_pipe(out.fd, out_write); !made) return fail(start_failure(program, made.error()));
  if (Result<void> made = make_pipe(err.fd, err_write); !made) return fail(start_failure(program, made.error()));

  Result<Started> started = spawn(program, checked->get(), args, dropped_prefixes, out_write.get(), err_write.get());
  if (!started) return fail(start_failure(program, started.error()));
  // Our copies of the write ends would keep the pipes from ever reaching end of file.
  out_write.reset();
  err_write.reset();
  Child child(started->pid, std::move(started->pidfd));

  for (Stream* stream : {&out, &err}) {
    // A fresh pipe has no status flag set: no F_GETFL needed.
    if (fcntl(stream->fd.get(), F_SETFL, O_NONBLOCK) < 0) return fail(child.kill_group(Error::last_system()));
  }
  return wait_for(program, child, out, err, deadline, context.cancel != nullptr);
}

}  // namespace

bool ToolOutput::success() const { return status == 0; }

Result<int> start_program(std::string_view program, const std::vector<std::string>& args, int output_fd) {
  Result<platform::UniqueFd> checked = platform::open_program(program);
  if (!checked) return fail(start_failure(program, checked.error()));
  Result<Started> started = spawn(program, checked->get(), args, {}, output_fd, output_fd);
  if (!started) return fail(start_failure(program, started.error()));
  return started->pid;
}

std::chrono::steady_clock::time_point tool_run_deadline(std::chrono::seconds limit) {
  const OperationContext context = current_operation_context();
  MonotonicClock::duration effective = limit;
  if (context.tool_limit) effective = std::min(effective, *context.tool_limit);
  MonotonicClock::time_point deadline = MonotonicClock::now() + effective;
  if (context.deadline) deadline = std::min(deadline, *context.deadline);
  return deadline;
}

Result<ToolOutput> run_tool(std::string_view program, const std::vector<std::string>& args,
                            std::chrono::seconds limit) {
  return run_tool(program, args, limit, {});
}

Result<ToolOutput> run_tool(std::string_view program, const std::vector<std::string>& args,
                            std::chrono::seconds limit, const std::vector<std::string_view>& dropped_prefixes) {
  if (Result<void> checked = check_operation(); !checked) return fail(checked.error());
  if (ToolRunner* runner = g_runner.load()) return runner->run(program, args, limit);
  return spawn_and_wait(program, args, limit, dropped_prefixes);
}

Result<std::string> run_tool_text(std::string_view program, const std::vector<std::string>& args) {
  Result<ToolOutput> output = run_tool(program, args, kDefaultToolLimit);
  if (!output) return fail(output.error());
  return tool_output_text(program, *output);
}

ScopedToolRunner::ScopedToolRunner(ToolRunner& runner) : previous_(g_runner.exchange(&runner)) {}

ScopedToolRunner::~ScopedToolRunner() { g_runner.store(previous_); }

}  // namespace brivel::control
