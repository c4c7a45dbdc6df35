/*
 * Lists the system's VPN connections by running a tool and turns the Cisco ones into a JSON reply.
 * The handler passes the job to the caller's runner and brackets it with a start and a finish
 * notice. Failures of the tool and of the runner both end up as command errors.
 */
#include "settings/commands/cisco_services.h"

#include "control/tool_runner.h"
#include "network/cisco_service.h"
#include "platform/tools.h"

namespace brivel::desktop {

ServicesResult run_list_services_job() {
  Result<control::ToolOutput> output = control::run_tool(tools::kScutil, {"--nc", "list"}, control::kDefaultToolLimit);
  if (!output) return std::unexpected(settings::to_command_error(output.error()));
  Result<std::string> text = control::tool_output_text(tools::kScutil, *output);
  if (!text) return std::unexpected(settings::to_command_error(text.error()));
  return network::parse_nc_list(*text);
}

std::expected<std::string, settings::CommandError> handle_list_services(
    const std::function<void(std::string_view)>& sink, const BlockingRunner& run_blocking) {
  if (sink) sink(kServicesStarted);
  // Sent however the job ends, a throw included, so the controller's count of listings comes down.
  struct Finished {
    const std::function<void(std::string_view)>& sink;
    ~Finished() {
      if (sink) sink(kServicesFinished);
    }
  };
  Result<ServicesResult> ran = [&] {
    // Lives only inside this lambda, so the finish notice goes out before the result is examined
    // or the reply built.
    Finished finished{sink};
    return run_blocking(run_list_services_job);
  }();
  // Two layers can fail: the outer result says whether the job ran to its end, the inner one what
  // it returned.
  if (!ran) return std::unexpected(settings::to_command_error(ran.error()));
  if (!*ran) return std::unexpected(std::move(ran->error()));
  std::string reply = "[";
  for (const settings::Service& service : **ran) {
    if (reply.size() > 1) reply += ',';
    reply += settings::serialize_service(service);
  }
  return reply + "]";
}

}  // namespace brivel::desktop
