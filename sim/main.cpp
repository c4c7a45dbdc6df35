// brivel-sim: the simulated Mac's multi-call program. Linked into a sysroot under a macOS program's
// path ("/sbin/route"), it plays that program against the sysroot's world. Called by its own name:
//   brivel-sim install [SYSROOT]   link every fake program into SYSROOT
//   brivel-sim demo [SYSROOT] [--app BRIVEL] [--engine SING_BOX]
//                                  install, then make the demo Mac (sim/demo.h) and start its tunnel
//   brivel-sim stop [SYSROOT]      end the processes the demo (or a test) started
//   brivel-sim world [SYSROOT]     print the world
//   brivel-sim access-checks SYSROOT answered|refused
//                                  the access checks' control requests answered or refused
//   brivel-sim amneziawg SYSROOT [INTERFACE]   serve the tunnel's control socket until SIGTERM
//   brivel-sim NAME ARGS...        run one fake program directly
// SYSROOT defaults to BRIVEL_SYSROOT (or the user's default simulated Mac).
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "platform/system_path.h"
#include "sim/demo.h"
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

// Becomes root (or sudo -u's user) for good, as sudo and the administrator dialog make their
// command. Works when the stand-in is installed setuid root (or the caller is root).
Result<void> become(uid_t uid, gid_t gid, bool through_sudo) {
  const uid_t caller = ::getuid();
  if (through_sudo) {
    ::setenv("SUDO_UID", std::to_string(caller).c_str(), 1);
    ::setenv("SUDO_GID", std::to_string(::getgid()).c_str(), 1);
    const passwd* account = ::getpwuid(caller);
    ::setenv("SUDO_USER", account != nullptr ? account->pw_name : std::to_string(caller).c_str(), 1);
  }
  if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) {
    return fail(Error::last_system().context("to run a command as another user this stand-in must be installed setuid root"));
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
  // A fake program answers only from a simulated Mac: a host folder is never given a world.
  if (Result<void> checked = platform::check_sysroot(); !checked) return report(checked.error());
  Result<sim::Reply> reply = sim::run_program(platform::sysroot(), program, args);
  if (!reply) return report(reply.error());
  // A reply computed later (a held run's) may hang, kill or wait as well.
  for (;;) {
    while (reply->hang) ::pause();
    if (reply->kill_caller) {
      // A fault point: the caller dies before it learns anything; we end without a word.
      if (const pid_t caller = ::getppid(); caller > 1) ::kill(caller, SIGKILL);
      return 137;
    }
    if (reply->delay.count() > 0) std::this_thread::sleep_for(reply->delay);
    if (!reply->then) break;
    *reply = reply->then();
  }
  if (reply->exec) {
    // The real program must not read the user's settings: a ~/.digrc could ask for +trace.
    ::setenv("HOME", (platform::sysroot() / ".sim").c_str(), 1);
    if (reply->exec_as != sim::Exec::AsCaller) {
      const bool user = reply->exec_as == sim::Exec::AsUserThroughSudo;
      if (Result<void> root = become(user ? reply->exec_uid : 0, user ? reply->exec_gid : 0,
                                     reply->exec_as != sim::Exec::AsRootInDialog);
          !root) {
        return report(root.error());
      }
    }
    // osascript -e SCRIPT -- COMMAND: the script names the statement that a failure points at.
    if (reply->exec_as == sim::Exec::AsRootInDialog) return run_dialog_script(*reply->exec, args.at(1));
    std::vector<char*> argv;
    for (std::string& word : *reply->exec) argv.push_back(word.data());
    argv.push_back(nullptr);
    // A program of the Mac starts from the descriptor its check opened, so nothing swapped in
    // meanwhile runs instead; only the wrapped host programs (the real dig) start by their path.
    if (const std::optional<std::filesystem::path> mac = platform::mac_path_of(argv[0])) {
      Result<platform::UniqueFd> checked = platform::open_program(mac->string());
      if (!checked) return report(checked.error());
      ::syscall(SYS_execveat, checked->get(), "", argv.data(), environ, AT_EMPTY_PATH);
      if (errno == ENOENT && ::fcntl(checked->get(), F_SETFD, 0) == 0) {
        ::syscall(SYS_execveat, checked->get(), "", argv.data(), environ, AT_EMPTY_PATH);
      }
    } else {
      ::execv(argv[0], argv.data());
    }
    std::perror(argv[0]);
    return 127;
  }
  write_all(STDOUT_FILENO, reply->out);
  write_all(STDERR_FILENO, reply->err);
  return reply->code;
}

// Points this process (and so the store and the world) at `folder`, or the current sysroot. Only
// `install` and `demo` (`make`) turn a missing or empty folder into a simulated Mac; every other
// use takes a folder the platform recognises as one, or nothing.
Result<std::filesystem::path> use_sysroot(const std::optional<std::string>& folder, bool make) {
  std::error_code ec;
  if (folder) {
    const std::filesystem::path absolute = std::filesystem::absolute(*folder, ec);
    if (ec) return fail(Error::system(ec.value(), " at path " + *folder));
    ::setenv("BRIVEL_SYSROOT", absolute.lexically_normal().c_str(), 1);
  }
  platform::reset_sysroot_for_testing();
  if (make) {
    if (Result<void> marked = sim::mark_simulated_mac(platform::sysroot()); !marked) return fail(marked.error());
    platform::reset_sysroot_for_testing();
  }
  if (Result<void> checked = platform::check_sysroot(); !checked) return fail(checked.error());
  return platform::sysroot();
}

std::filesystem::path own_program() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec);
}

// demo [SYSROOT] [--app BRIVEL] [--engine SING_BOX]
int demo(const std::vector<std::string>& args) {
  std::optional<std::string> folder;
  sim::DemoPrograms programs{own_program(), std::nullopt, std::nullopt};
  for (std::size_t i = 1; i < args.size(); ++i) {
    if ((args[i] == "--app" || args[i] == "--engine") && i + 1 < args.size()) {
      (args[i] == "--app" ? programs.app : programs.engine) = std::filesystem::absolute(args[i + 1]);
      ++i;
    } else if (!args[i].starts_with("-") && !folder) {
      folder = args[i];
    } else {
      std::cerr << "usage: brivel-sim demo [SYSROOT] [--app BRIVEL] [--engine SING_BOX]\n";
      return 64;
    }
  }
  Result<std::filesystem::path> root = use_sysroot(folder, true);
  if (!root) return report(root.error());
  if (Result<void> installed = sim::install_programs(*root, programs.sim); !installed) return report(installed.error());
  Result<std::string> notes = sim::make_demo_mac(*root, programs);
  if (!notes) return report(notes.error());
  std::cerr << *notes;
  std::cout << root->string() << '\n';
  return 0;
}

int command(const std::vector<std::string>& args) {
  const std::string verb = args.empty() ? "" : args[0];
  const std::optional<std::string> folder = args.size() == 2 ? std::optional(args[1]) : std::nullopt;
  if (verb == "demo") return demo(args);
  if ((verb == "install" || verb == "world" || verb == "stop") && args.size() <= 2) {
    Result<std::filesystem::path> root = use_sysroot(folder, verb == "install");
    if (!root) return report(root.error());
    if (verb == "install") {
      if (Result<void> installed = sim::install_programs(*root, own_program()); !installed) return report(installed.error());
      std::cout << root->string() << '\n';
    } else if (verb == "stop") {
      sim::stop_demo(*root, own_program());
    } else {
      Result<sim::World> world = sim::read_world(*root);
      if (!world) return report(world.error());
      std::cout << json::write_record_pretty(*world) << '\n';
    }
    return 0;
  }
  if (verb == "access-checks" && args.size() == 3 && (args[2] == "answered" || args[2] == "refused")) {
    Result<std::filesystem::path> root = use_sysroot(args[1], false);
    if (!root) return report(root.error());
    const bool answered = args[2] == "answered";
    if (Result<void> set = sim::update_world(*root, [&](sim::World& world) { sim::set_access_checks(world, answered); }); !set) {
      return report(set.error());
    }
    return 0;
  }
  if (verb == "amneziawg" && args.size() >= 2 && args.size() <= 3) {
    Result<std::filesystem::path> root = use_sysroot(args[1], false);
    if (!root) return report(root.error());
    return sim::serve_amnezia_socket_until_stopped(*root, args.size() == 3 ? args[2] : sim::kAmneziaInterface);
  }
  if (const sim::Program* program = sim::find_program(verb)) {
    return play(*program, std::vector<std::string>(args.begin() + 1, args.end()));
  }
  std::cerr << "usage: brivel-sim install|world|stop [SYSROOT] | demo [SYSROOT] [--app BRIVEL] [--engine SING_BOX] | "
               "access-checks SYSROOT answered|refused | amneziawg SYSROOT [INTERFACE] | NAME ARGS...\n";
  return 64;
}

}  // namespace

// The fake programs are test doubles that run hundreds of times a test; a leak scan at every exit
// costs a third of each run, so they leave it to the product's processes and the tests.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

int main(int argc, char** argv) {
  if (Result<void> admitted = admit_setuid_caller(); !admitted) return report(admitted.error());
  const std::string name = std::filesystem::path(argv[0]).filename().string();
  std::vector<std::string> args(argv + 1, argv + argc);
  if (const sim::Program* program = sim::find_program(name)) return play(*program, args);
  // The AmneziaWG tunnel's process as the demo's launchd job runs it: amneziawg-go INTERFACE.
  if (name == "amneziawg-go" && args.size() == 1) {
    if (Result<void> checked = platform::check_sysroot(); !checked) return report(checked.error());
    return sim::serve_amnezia_socket_until_stopped(platform::sysroot(), args[0]);
  }
  return command(args);
}
