// /bin/launchctl of the simulated Mac: asuser, and the system domain's jobs over the sim's launchd
// (sim/launchd.h).
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <thread>

#include <fmt/core.h>

#include "platform/system_path.h"
#include "sim/launchd.h"
#include "sim/service_formats.h"
#include "sim/service_programs.h"

namespace brivel::sim {
namespace {

constexpr std::string_view kLaunchctlUsage =
    "usage: launchctl asuser UID PROGRAM [ARG...] | print|enable|disable|bootout system/LABEL | "
    "bootstrap system PLIST (only these forms are simulated)\n";

Reply launchctl_usage() { return Reply{"", std::string(kLaunchctlUsage), 64, std::nullopt}; }
Reply failed(std::string err, int code) { return Reply{"", std::move(err), code, std::nullopt}; }

// asuser UID PROGRAM ARGS...: the command runs in the user's bootstrap context, which the sim does
// not model; what matters is that PROGRAM and the programs named in its arguments (sudo's command)
// are the sysroot's own.
Reply asuser(const std::vector<std::string>& args) {
  unsigned uid = 0;
  const std::string& id = args[1];
  if (std::from_chars(id.data(), id.data() + id.size(), uid).ptr != id.data() + id.size() || id.empty()) {
    return launchctl_usage();
  }
  Result<std::filesystem::path> program = sysroot_program(args[2]);
  if (!program) return failed(fmt::format("launchctl asuser: {}\n", program.error().chain()), 1);
  std::vector<std::string> argv{program->string()};
  for (std::size_t i = 3; i < args.size(); ++i) {
    Result<std::filesystem::path> named = args[i].starts_with("/") ? sysroot_program(args[i]) : fail("not a path");
    argv.push_back(named ? named->string() : args[i]);
  }
  return Reply{"", "", 0, std::move(argv)};
}

LaunchdJob* find_job(World& world, std::string_view label) {
  auto found = std::find_if(world.launchd_jobs.begin(), world.launchd_jobs.end(),
                            [&](const LaunchdJob& job) { return job.label == label; });
  return found == world.launchd_jobs.end() ? nullptr : &*found;
}

// A job whose supervisor is gone (killed with its test, say) is no longer loaded.
void forget_dead_jobs(World& world) {
  std::erase_if(world.launchd_jobs,
                [](const LaunchdJob& job) { return !same_process(job.supervisor_pid, job.supervisor_start); });
}

// bootstrap system PLIST
Reply bootstrap(World& world, const std::string& plist) {
  if (::geteuid() != 0) return failed(formats::bootstrap_failed(1), 1);
  Result<LaunchdJob> job = read_job_plist(plist);
  if (!job) return failed(formats::bootstrap_failed(5, plist, job.error().chain()), 5);
  if (find_job(world, job->label) != nullptr) return failed(formats::bootstrap_failed(37), 37);
  if (std::find(world.launchd_disabled.begin(), world.launchd_disabled.end(), job->label) !=
      world.launchd_disabled.end()) {
    return failed(formats::bootstrap_failed(5), 5);
  }
  // launchd itself would load the job and fail each start with EX_CONFIG; refusing here says why.
  if (Result<std::filesystem::path> program = sysroot_program(job->program_arguments.front()); !program) {
    return failed(formats::bootstrap_failed(2, plist, program.error().chain()), 2);
  }
  if (!job->stderr_path.empty() && !job->stderr_path.starts_with("/")) {
    return failed(formats::bootstrap_failed(2, plist, "StandardErrorPath is not an absolute path"), 2);
  }
  Result<int> supervisor = start_supervisor(platform::sysroot(), *job);
  if (!supervisor) return failed(formats::bootstrap_failed(5, plist, supervisor.error().chain()), 5);
  job->supervisor_pid = *supervisor;
  job->supervisor_start = process_start(*supervisor).value_or(0);
  world.launchd_jobs.push_back(std::move(*job));
  return Reply{};
}

// bootout system/LABEL: the supervisor stops the job and removes it; launchctl waits for that
// outside the world's lock, as the supervisor needs the lock to finish.
Reply bootout(World& world, const std::string& label) {
  LaunchdJob* job = find_job(world, label);
  if (job == nullptr) return failed(std::string(formats::kBootoutNotFound), 113);
  // Signalled only when it really is a supervisor: the world file is no authority on processes.
  if (!is_supervisor(job->supervisor_pid, job->supervisor_start, "/proc/self/exe")) {
    std::erase_if(world.launchd_jobs, [&](const LaunchdJob& entry) { return entry.label == label; });
    return failed(std::string(formats::kBootoutNotFound), 113);
  }
  ::kill(job->supervisor_pid, SIGTERM);
  Reply reply;
  const std::filesystem::path sysroot = platform::sysroot();
  const auto limit = std::chrono::seconds(job->exit_timeout + 5);
  reply.then = [sysroot, label, limit, supervisor = job->supervisor_pid, start = job->supervisor_start] {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline && same_process(supervisor, start)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (same_process(supervisor, start)) return failed(std::string(formats::kBootoutTimedOut), 60);
    return Reply{};
  };
  return reply;
}

}  // namespace

Result<std::filesystem::path> sysroot_program(std::string_view mac_path) {
  Result<std::filesystem::path> program = platform::program_path(mac_path);
  if (!program) return fail(fmt::format("{} is not a program of the simulated Mac", mac_path));
  return program;
}

Reply launchctl(World& world, const std::vector<std::string>& args) {
  if (args.size() >= 3 && args[0] == "asuser") return asuser(args);
  forget_dead_jobs(world);
  if (args.size() == 3 && args[0] == "bootstrap" && args[1] == "system") return bootstrap(world, args[2]);
  // A label is a reverse-DNS name; a bounded one keeps the world file bounded.
  if (args.size() != 2 || !args[1].starts_with("system/") || args[1].size() == 7 || args[1].size() > 7 + 255) {
    return launchctl_usage();
  }
  const std::string label = args[1].substr(7);
  if (args[0] == "print") {
    const LaunchdJob* job = find_job(world, label);
    if (job == nullptr) return failed(formats::launchctl_print_not_found(label), 113);
    return Reply{formats::launchctl_print(*job), "", 0, std::nullopt};
  }
  // Only root changes the system domain; print is for anyone.
  if (args[0] != "print" && ::geteuid() != 0) {
    return failed(args[0] == "bootout" ? std::string(formats::kBootoutNotPermitted)
                                       : std::string(formats::kNotPrivilegedForOverrides),
                  1);
  }
  if (args[0] == "enable") {
    std::erase(world.launchd_disabled, label);
    return Reply{};
  }
  if (args[0] == "disable") {
    if (std::find(world.launchd_disabled.begin(), world.launchd_disabled.end(), label) == world.launchd_disabled.end()) {
      world.launchd_disabled.push_back(label);
    }
    return Reply{};
  }
  if (args[0] == "bootout") return bootout(world, label);
  return launchctl_usage();
}

}  // namespace brivel::sim
