#pragma once
// The one runner for every system program whose result is awaited: no shell, empty standard input,
// both outputs collected (1 MiB each at most), its own process group, a time limit capped by the
// calling thread's operation context, and the whole group killed and reaped on any failure.
// Any thread may run programs; runs share nothing but the context's cancel token.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace brivel::control {

inline constexpr std::chrono::seconds kDefaultToolLimit{12};

struct ToolOutput {
  std::string out;  // standard output, at most 1,048,576 bytes
  std::string err;  // error output, at most 1,048,576 bytes
  int status = 0;   // the raw wait status (WIFEXITED / WIFSIGNALED apply)

  bool success() const;
};

// Runs `program` (a macOS path, opened beneath the simulated Mac by platform::open_program and
// started from that descriptor) with `args`.
// A non-zero exit is output, not an error.
Result<ToolOutput> run_tool(std::string_view program, const std::vector<std::string>& args,
                            std::chrono::seconds limit);

// run_tool, with every environment variable whose name starts with one of `dropped_prefixes` left
// out of the program's environment. The test seam sees the call as a plain run_tool.
Result<ToolOutput> run_tool(std::string_view program, const std::vector<std::string>& args,
                            std::chrono::seconds limit, const std::vector<std::string_view>& dropped_prefixes);

// Status zero: standard output decoded as UTF-8 (U+FFFD for bad bytes), untrimmed. Otherwise the
// error "{program} ({status text}): {detail}".
Result<std::string> tool_output_text(std::string_view program, const ToolOutput& output);

// run_tool with the 12 s limit, then tool_output_text.
Result<std::string> run_tool_text(std::string_view program, const std::vector<std::string>& args);

// Starts `program` outside the runner, for a child that outlives the call and is watched by its
// caller (the routing engine): mapped at the spawn, in a process group of its own, standard input the
// null device, both outputs on `output_fd`, no blocked signals and the default SIGPIPE. No limit, no
// reaping: the caller waits for the pid. The error reads "Не удалось запустить {program}: ...".
Result<int> start_program(std::string_view program, const std::vector<std::string>& args, int output_fd);

// "exit status: 1", "signal: 9 (SIGKILL)", "signal: 6 (SIGABRT) (core dumped)".
std::string describe_wait_status(int status);

// The instant at which a run started now with `limit` must end: now + the smaller of `limit` and
// the context's tool limit, or the context's deadline when that comes first. For test doubles.
std::chrono::steady_clock::time_point tool_run_deadline(std::chrono::seconds limit);

// Test seam: while installed, run_tool on every thread goes to this runner instead of spawning.
class ToolRunner {
 public:
  virtual ~ToolRunner() = default;
  virtual Result<ToolOutput> run(std::string_view program, const std::vector<std::string>& args,
                                 std::chrono::seconds limit) = 0;
};

// Installs `runner` for the life of the guard; process-wide. Tests only.
class ScopedToolRunner {
 public:
  explicit ScopedToolRunner(ToolRunner& runner);
  ~ScopedToolRunner();
  ScopedToolRunner(const ScopedToolRunner&) = delete;
  ScopedToolRunner& operator=(const ScopedToolRunner&) = delete;

 private:
  ToolRunner* previous_;
};

}  // namespace brivel::control
