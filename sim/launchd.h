#pragma once
// The simulated Mac's launchd for the system domain. `launchctl bootstrap` starts one supervisor
// process per job (a new session, its standard streams on the null device, so no caller waits for
// it); the supervisor plays launchd for that job: it starts the job's program at load, restarts it
// after an exit (KeepAlive, no sooner than ThrottleInterval after its last start), kills what is
// left of the job's process group whenever the job ends, and on SIGTERM (bootout) sends SIGTERM to
// the group, waits ExitTimeOut, sends SIGKILL and removes the job from the world. The job records in
// the world (World::launchd_jobs) are written only by launchctl and the supervisors, under the
// world's lock. A job's process dies with its supervisor (parent-death signal), and
// stop_launchd_jobs ends everything that a test or the demo left.
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/error.h"
#include "sim/world.h"

namespace brivel::sim {

// The job a launchd property list describes: Label, ProgramArguments, RunAtLoad, KeepAlive (a
// boolean), ThrottleInterval, ExitTimeOut, StandardErrorPath. `mac_path` is read from the sysroot.
Result<LaunchdJob> read_job_plist(std::string_view mac_path);

// Starts the job's supervisor; returns its pid. Called under the world's lock: the supervisor waits
// for the lock before it records anything, so the caller records the job first.
Result<int> start_supervisor(const std::filesystem::path& sysroot, const LaunchdJob& job);

// A process's start time in clock ticks since boot; none when it is gone or a zombie.
std::optional<long long> process_start(int pid);
// True while `pid` is the live process that started at `start`.
bool same_process(int pid, long long start);

// True while `pid` is a live supervisor started at `start`: the same process, running `program`
// (the sim's own binary). A world file edited by someone else cannot make launchctl signal
// another process.
bool is_supervisor(int pid, long long start, const std::filesystem::path& program);

// When set ("PID:START", as process_start gives it) in launchctl's environment, the supervisors it
// starts end their jobs and themselves once that process is gone: a test that is killed (a time
// limit) leaves nothing running either. SysrootFixture sets it for its test. A supervisor also ends
// when its sysroot's world file is gone.
inline constexpr const char* kOwnerVariable = "BRIVEL_SIM_OWNER";

// Kills every job's process group and supervisor at once (SIGKILL) and forgets the jobs: the end
// of a test or of the demo, where nothing may outlive the simulated Mac. `program` is the sim's
// binary that the supervisors run.
void stop_launchd_jobs(const std::filesystem::path& sysroot, const std::filesystem::path& program);

}  // namespace brivel::sim
