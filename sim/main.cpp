// brivel-sim: the simulated Mac's multi-call program. Linked into a sysroot under a macOS program's
// path ("/sbin/route"), it plays that program against the sysroot's world. Called by its own name:
//   brivel-sim install [SYSROOT]   link every fake program into SYSROOT
//   brivel-sim demo [SYSROOT]      install, then write the demo world
//   brivel-sim world [SYSROOT]     print the world
//   brivel-sim amneziawg SYSROOT [INTERFACE]   serve the tunnel's control socket until SIGTERM
//   brivel-sim NAME ARGS...        run one fake program directly
// SYSROOT defaults to BRIVEL_SYSROOT (or the user's default simulated Mac).
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "platform/system_path.h"
#include "sim/formats.h"
#include "sim/programs.h"
#include "sim/scenarios.h"
#include "sim/tunnel_socket.h"

namespace {

using namespace brivel;

int report(const Error& error) {
  std::cerr << "brivel-sim: " << error.chain() << '\n';
  return 70;
}

void write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// A setuid-root copy runs for a caller only as far as its own mode admits them: the owner, a member
// of its group, or anyone when others may execute it. Some kernels start a setuid program for any
// caller whatever its mode, and this one makes anything root; the check is done before the caller's
// environment (BRIVEL_SYSROOT among it) is used for anything.
Result<void> admit_setuid_caller() {
  const uid_t caller = ::getuid();
  if (::geteuid() != 0 || caller == 0) return {};
  struct stat self {};
  if (::stat("/proc/self/exe", &self) != 0) return fail(Error::last_system().context("cannot check the caller"));
  bool admitted = (self.st_mode & S_IXOTH) != 0 || (self.st_uid == caller && (self.st_mode & S_IXUSR) != 0);
  if (!admitted && (self.st_mode & S_IXGRP) != 0) {
    admitted = ::getgid() == self.st_gid;
    std::vector<gid_t> groups(static_cast<std::size_t>(std::max(::getgroups(0, nullptr), 0)));
    const int count = ::getgroups(static_cast<int>(groups.size()), groups.data());
    for (int i = 0; i < count && !admitted; ++i) admitted = groups[static_cast<std::size_t>(i)] == self.st_gid;
  }
  if (!admitted) {
    return fail(Error::system(EACCES).context("uid " + std::to_string(caller) + " may not run this stand-in"));
  }
  return {};
}

// Becomes root for good, as sudo and the administrator dialog make their command. Works when the
// stand-in is installed setuid root (or the caller is root).
Result<void> become_root(bool through_sudo) {
  const uid_t caller = ::getuid();
  if (through_sudo) {
    ::setenv("SUDO_UID", std::to_string(caller).c_str(), 1);
    ::setenv("SUDO_GID", std::to_string(::getgid()).c_str(), 1);
    const passwd* account = ::getpwuid(caller);
    ::setenv("SUDO_USER", account != nullptr ? account->pw_name : std::to_string(caller).c_str(), 1);
  }
  if (::setgroups(0, nullptr) != 0 || ::setresgid(0, 0, 0) != 0 || ::setresuid(0, 0, 0) != 0) {
    return fail(Error::last_system().context("to run a command as root this stand-in must be installed setuid root"));
  }
  return {};
}

// Runs the dialog's shell command and answers as osascript does with its do-shell-script result.
int run_dialog_script(const std::vector<std::string>& argv, std::string_view script) {
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) return report(Error::last_system());
  const pid_t child = ::fork();
  if (child < 0) return report(Error::last_system());
  if (child == 0) {
    ::dup2(out_pipe[1], STDOUT_FILENO);
    ::dup2(err_pipe[1], STDERR_FILENO);
    std::vector<char*> words;
    for (const std::string& word : argv) words.push_back(const_cast<char*>(word.c_str()));
    words.push_back(nullptr);
    ::execv(words[0], words.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  std::string out;
  std::string err;
  pollfd streams[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  for (int open = 2; open > 0;) {
    if (::poll(streams, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (pollfd& stream : streams) {
      if (stream.fd < 0 || stream.revents == 0) continue;
      char buffer[4096];
      const ssize_t got = ::read(stream.fd, buffer, sizeof buffer);
      if (got > 0) {
        (&stream == &streams[0] ? out : err).append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        ::close(stream.fd);
        stream.fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (code == 0) {
    write_all(STDOUT_FILENO, sim::formats::osascript_result(out));
    return 0;
  }
  std::string detail = err.empty() ? out : err;
  while (!detail.empty() && (detail.back() == '\n' || detail.back() == ' ')) detail.pop_back();
  write_all(STDERR_FILENO, sim::formats::osascript_error(script, detail, code));
  return 1;
}

int play(const sim::Program& program, const std::vector<std::string>& args) {
  Result<sim::Reply> reply = sim::run_program(platform::sysroot(), program, args);
  if (!reply) return report(reply.error());
  while (reply->hang) ::pause();
  if (reply->delay.count() > 0) std::this_thread::sleep_for(reply->delay);
  if (reply->exec) {
    // The real program must not read the user's settings: a ~/.digrc could ask for +trace.
    ::setenv("HOME", (platform::sysroot() / ".sim").c_str(), 1);
    if (reply->exec_as != sim::Exec::AsCaller) {
      if (Result<void> root = become_root(reply->exec_as == sim::Exec::AsRootThroughSudo); !root) {
        return report(root.error());
      }
    }
    // osascript -e SCRIPT -- COMMAND: the script names the statement that a failure points at.
    if (reply->exec_as == sim::Exec::AsRootInDialog) return run_dialog_script(*reply->exec, args.at(1));
    std::vector<char*> argv;
    for (std::string& word : *reply->exec) argv.push_back(word.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    std::perror(argv[0]);
    return 127;
  }
  write_all(STDOUT_FILENO, reply->out);
  write_all(STDERR_FILENO, reply->err);
  return reply->code;
}

// Points this process (and so the store and the world) at the folder named after the verb.
Result<std::filesystem::path> use_sysroot(const std::vector<std::string>& args) {
  std::error_code ec;
  if (args.size() > 1) {
    const std::filesystem::path folder = std::filesystem::absolute(args[1], ec);
    if (ec) return fail(Error::system(ec.value(), " at path " + args[1]));
    ::setenv("BRIVEL_SYSROOT", folder.c_str(), 1);
    platform::reset_sysroot_for_testing();
  }
  std::filesystem::create_directories(platform::sysroot(), ec);
  if (ec) return fail(Error::system(ec.value(), " at path " + platform::sysroot().string()));
  return platform::sysroot();
}

int command(const std::vector<std::string>& args) {
  const std::string verb = args.empty() ? "" : args[0];
  if (verb == "install" || verb == "demo") {
    Result<std::filesystem::path> root = use_sysroot(args);
    if (!root) return report(root.error());
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return report(Error::system(ec.value(), " at path /proc/self/exe"));
    if (Result<void> installed = sim::install_programs(*root, self); !installed) return report(installed.error());
    if (verb == "demo") {
      if (Result<void> made = sim::make_demo_world(*root); !made) return report(made.error());
    }
    std::cout << root->string() << '\n';
    return 0;
  }
  if (verb == "world") {
    Result<std::filesystem::path> root = use_sysroot(args);
    if (!root) return report(root.error());
    Result<sim::World> world = sim::read_world(*root);
    if (!world) return report(world.error());
    std::cout << json::write_record_pretty(*world) << '\n';
    return 0;
  }
  if (verb == "amneziawg" && args.size() >= 2 && args.size() <= 3) {
    Result<std::filesystem::path> root = use_sysroot(args);
    if (!root) return report(root.error());
    return sim::serve_amnezia_socket_until_stopped(*root, args.size() == 3 ? args[2] : sim::kAmneziaInterface);
  }
  if (const sim::Program* program = sim::find_program(verb)) {
    return play(*program, std::vector<std::string>(args.begin() + 1, args.end()));
  }
  std::cerr << "usage: brivel-sim install|demo|world [SYSROOT] | amneziawg SYSROOT [INTERFACE] | NAME ARGS...\n";
  return 64;
}

}  // namespace

int main(int argc, char** argv) {
  if (Result<void> admitted = admit_setuid_caller(); !admitted) return report(admitted.error());
  const std::string name = std::filesystem::path(argv[0]).filename().string();
  std::vector<std::string> args(argv + 1, argv + argc);
  if (const sim::Program* program = sim::find_program(name)) return play(*program, args);
  return command(args);
}
