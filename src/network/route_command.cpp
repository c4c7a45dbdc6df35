/*
 * Runs the system's route tool and decides whether the kernel accepted a command. The exit status
 * alone does not settle this, so stderr and the echoed lines are read as well.
 */
#include <fmt/core.h>

#include "control/tool_runner.h"
#include "core/text.h"
#include "network/route.h"
#include "network/text_lines.h"
#include "platform/tools.h"

namespace brivel::network {
namespace {

// route's echo of a change, "add host A: gateway G", gains ": REASON" when the kernel refused it.
bool echo_names_a_reason(std::string_view line) {
  if (!line.starts_with("add ") && !line.starts_with("delete ") && !line.starts_with("change ")) return false;
  // The search resumes 10 characters on, past ": gateway ", so that this separator is not taken
  // for a reason. In "add host A: gateway G: File exists" the second search stops at ": File
  // exists".
  std::size_t at = line.find(": gateway ");
  at = at == std::string_view::npos ? line.find(": ") : line.find(": ", at + 10);
  return at != std::string_view::npos;
}

}  // namespace

bool route_refused(const control::ToolOutput& output) {
  if (!output.success()) return true;
  if (!trim_white(text::decode_lossy(output.err)).empty()) return true;
  for (std::string_view line : text_lines(output.out)) {
    if (echo_names_a_reason(line)) return true;
  }
  return false;
}

Result<std::string> run_route(const std::vector<std::string>& args) {
  Result<control::ToolOutput> output = control::run_tool(tools::kRoute, args, control::kDefaultToolLimit);
  if (!output) return fail(output.error());
  // A failed exit leaves here, so the code below only words refusals that came with a successful
  // exit.
  if (!output->success()) return control::tool_output_text(tools::kRoute, *output);
  std::string out = text::decode_lossy(output->out);
  if (!route_refused(*output)) return out;
  std::string detail(trim_white(text::decode_lossy(output->err)));
  if (std::string_view echo = trim_white(out); !echo.empty()) {
    if (!detail.empty()) detail += '\n';
    detail += echo;
  }
  return fail(fmt::format("{}: {}", tools::kRoute, detail));
}

}  // namespace brivel::network
