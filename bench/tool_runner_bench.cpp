// What the tool runner costs on top of starting and reaping a program: `/bin/true` through
// run_tool (pipes, process group, poll loop, pidfd) next to a bare posix_spawn + waitpid of the
// same program. Both go through a throw-away simulated Mac whose /bin/true is the host's.
// Goal: the runner adds at most 30%. On a busy machine compare medians of interleaved runs:
//   brivel_tool_runner_bench --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
//     --benchmark_report_aggregates_only=true
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>

#include "control/tool_runner.h"
#include "platform/system_path.h"
#include "platform/test_sysroot.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

void BM_RunTool(benchmark::State& state) {
  for (auto _ : state) {
    auto output = brivel::control::run_tool("/bin/true", {}, 12s);
    if (!output || output->status != 0) {
      state.SkipWithError("run_tool failed");
      return;
    }
    benchmark::DoNotOptimize(output);
  }
}

void BM_BareSpawnAndWait(benchmark::State& state) {
  const std::string program = brivel::platform::program_path("/bin/true").value().string();
  char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
  for (auto _ : state) {
    pid_t pid = -1;
    int status = 0;
    if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0 ||
        waitpid(pid, &status, 0) != pid || status != 0) {
      state.SkipWithError("posix_spawn failed");
      return;
    }
  }
}

BENCHMARK(BM_BareSpawnAndWait)->UseRealTime();
BENCHMARK(BM_RunTool)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  brivel::platform::TestSysroot sysroot;
  sysroot.link_program("/bin/true", "/bin/true");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
