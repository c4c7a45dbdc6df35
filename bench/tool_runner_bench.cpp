// What the tool runner costs on top of starting and reaping a program: `/bin/true` through
// run_tool (pipes, process group, poll loop, pidfd) next to a bare posix_spawn + waitpid of the
// same program. Both go through a throw-away simulated Mac whose /bin/true is the host's.
// Goals: CPU per run at most 1.3x the bare spawn's, wall at most 1.1x; printed after the runs, from
// the medians where the runs are repeated (a spawn's cost on a virtual machine has outliers both
// ways, and a mean follows them):
//   brivel_tool_runner_bench --benchmark_repetitions=9 --benchmark_enable_random_interleaving=true
//     --benchmark_report_aggregates_only=true
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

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

// Keeps each benchmark's CPU and wall per run (the median where repetitions are aggregated) to
// print the runner's figures beside their goals.
class GoalReporter : public benchmark::ConsoleReporter {
 public:
  struct Figures {
    double cpu_us = 0;
    double wall_us = 0;
  };
  std::map<std::string, Figures> figures;

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type == Run::RT_Aggregate && !median) continue;
      Figures& kept = figures[run.run_name.function_name];
      kept.cpu_us = run.GetAdjustedCPUTime() * 1e6 / benchmark::GetTimeUnitMultiplier(run.time_unit);
      kept.wall_us = run.GetAdjustedRealTime() * 1e6 / benchmark::GetTimeUnitMultiplier(run.time_unit);
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

int main(int argc, char** argv) {
  brivel::platform::TestSysroot sysroot;
  sysroot.copy_program("/bin/true", "/bin/true");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  GoalReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto bare = reporter.figures.find("BM_BareSpawnAndWait");
  const auto runner = reporter.figures.find("BM_RunTool");
  if (bare != reporter.figures.end() && runner != reporter.figures.end()) {
    const double cpu = runner->second.cpu_us / bare->second.cpu_us;
    const double wall = runner->second.wall_us / bare->second.wall_us;
    std::printf("CPU per run:  runner %.1f us, bare spawn %.1f us: %.2fx (goal at most 1.3x) %s\n",
                runner->second.cpu_us, bare->second.cpu_us, cpu, cpu <= 1.3 ? "met" : "MISSED");
    std::printf("wall per run: runner %.1f us, bare spawn %.1f us: %.2fx (goal at most 1.1x) %s\n",
                runner->second.wall_us, bare->second.wall_us, wall, wall <= 1.1 ? "met" : "MISSED");
  }
  benchmark::Shutdown();
  return 0;
}
