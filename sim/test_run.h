#pragma once
// For tests: runs a fake program as the product does (the real tool runner, from the sysroot) and
// keeps what it said.
#include <sys/wait.h>

#include <chrono>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "control/tool_runner.h"
#include "sim/test_deadline.h"

namespace brivel::sim {

struct Ran {
  int code;  // the exit status; -1 when the program did not exit
  std::string out;
  std::string err;

  bool operator==(const Ran&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Ran& ran) {
  return os << ran.code << " out=" << ::testing::PrintToString(ran.out) << " err=" << ::testing::PrintToString(ran.err);
}

inline Ran run(std::string_view program, const std::vector<std::string>& args) {
  Result<control::ToolOutput> output = control::run_tool(program, args, scaled(std::chrono::seconds(15)));
  EXPECT_TRUE(output) << output.error().chain();
  if (!output) return Ran{-1, "", ""};
  return Ran{WIFEXITED(output->status) ? WEXITSTATUS(output->status) : -1, output->out, output->err};
}

}  // namespace brivel::sim
