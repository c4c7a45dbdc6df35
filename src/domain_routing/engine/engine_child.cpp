#include "domain_routing/engine/engine_child.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>
#include <utility>

#include "platform/system_path.h"

extern char** environ;

namespace brivel::domain_routing::engine {

Result<EngineChild> EngineChild::start(std::string_view mac_program, const std::vector<std::string>& args,
                                       int output_fd) {
  const std::string failed = "Не удалось запустить " + std::string(mac_program);
  Result<std::filesystem::path> program = platform::program_path(mac_program);
  if (!program) return fail(std::move(program.error()).context(failed));

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, output_fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, output_fd, STDERR_FILENO);
  // The daemon ignores SIGPIPE and may block signals; the engine starts with the defaults, so that
  // SIGTERM stops it.
  sigset_t none;
  sigset_t defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGCHLD}) sigaddset(&defaults, signal);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> words{program->string()};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int error = ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) return fail(Error::system(error).context(failed));
  return EngineChild(pid);
}

EngineChild::EngineChild(EngineChild&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), status_(std::exchange(other.status_, std::nullopt)) {}

EngineChild& EngineChild::operator=(EngineChild&& other) noexcept {
  if (this != &other) {
    stop();
    pid_ = std::exchange(other.pid_, -1);
    status_ = std::exchange(other.status_, std::nullopt);
  }
  return *this;
}

EngineChild::~EngineChild() { stop(); }

Result<bool> EngineChild::has_exited() {
  if (status_) return true;
  if (pid_ < 0) return true;
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      status_ = status;
      return true;
    }
    if (done == 0) return false;
    if (errno != EINTR) return fail(Error::last_system());
  }
}

void EngineChild::stop() {
  if (pid_ < 0) return;
  const pid_t pid = std::exchange(pid_, -1);
  if (status_) return;  // already reaped
  int status = 0;
  auto reaped = [&] {
    for (;;) {
      const pid_t done = ::waitpid(pid, &status, WNOHANG);
      if (done == pid) return true;
      // A child that can no longer be waited for (ECHILD) is gone too.
      if (done < 0 && errno == EINTR) continue;
      return done < 0;
    }
  };
  if (reaped()) {
    status_ = status;
    return;
  }
  ::kill(pid, SIGTERM);
  const auto give_up = std::chrono::steady_clock::now() + kStopGrace;
  while (std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(kStopPoll);
    if (reaped()) {
      status_ = status;
      return;
    }
  }
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return;
  }
  status_ = status;
}

}  // namespace brivel::domain_routing::engine
