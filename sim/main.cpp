// brivel-sim: the simulated Mac's multi-call program. Linked into a sysroot under a macOS program's
// path ("/sbin/route"), it plays that program against the sysroot's world. Called by its own name:
//   brivel-sim install [SYSROOT]   link every fake program into SYSROOT
//   brivel-sim demo [SYSROOT]      install, then write the demo world
//   brivel-sim world [SYSROOT]     print the world
//   brivel-sim NAME ARGS...        run one fake program directly
// SYSROOT defaults to BRIVEL_SYSROOT (or the user's default simulated Mac).
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "core/json.h"
#include "platform/system_path.h"
#include "sim/programs.h"
#include "sim/scenarios.h"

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

int play(const sim::Program& program, const std::vector<std::string>& args) {
  Result<sim::Reply> reply = sim::run_program(platform::sysroot(), program, args);
  if (!reply) return report(reply.error());
  while (reply->hang) ::pause();
  if (reply->exec) {
    // The real program must not read the user's settings: a ~/.digrc could ask for +trace.
    ::setenv("HOME", (platform::sysroot() / ".sim").c_str(), 1);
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
  if (const sim::Program* program = sim::find_program(verb)) {
    return play(*program, std::vector<std::string>(args.begin() + 1, args.end()));
  }
  std::cerr << "usage: brivel-sim install|demo|world [SYSROOT] | NAME ARGS...\n";
  return 64;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string name = std::filesystem::path(argv[0]).filename().string();
  std::vector<std::string> args(argv + 1, argv + argc);
  if (const sim::Program* program = sim::find_program(name)) return play(*program, args);
  return command(args);
}
