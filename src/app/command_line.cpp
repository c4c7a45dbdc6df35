#include "app/command_line.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "app/roles.h"
#include "config/config.h"
#include "control/operation_context.h"
#include "core/product.h"
#include "operation/helper_side.h"
#include "operation/privileged_helper.h"

namespace brivel::app {

Result<void> run_command_line(const std::vector<std::string>& args) {
  if (args.empty()) return fail("Приложение в строке меню пока не собрано для этой системы");
  const std::string& option = args.front();
  if (option == "--version") {
    fmt::print("{} v{}\n", kProductName, kVersion);
    std::fflush(stdout);
    return {};
  }
  if (option == "--test-authorization") {
    Result<std::string> text = operation::run_privileged_helper("check", config::default_config(),
                                                                std::make_shared<control::CancelToken>());
    if (!text) return fail(text.error());
    fmt::print("{}\n", *text);
    std::fflush(stdout);
    return {};
  }
  if (option == "--authorized-helper" || option == "--helper") return operation::run_helper(args);
  if (option == "--domain-routing-daemon") return run_routing_daemon_role(args);
  return fail(fmt::format("Неизвестный параметр {}", option));
}

int main_entry(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  register_roles();
  Result<void> result = run_command_line(args);
  if (result) return 0;
  fmt::print(stderr, "{}\n", result.error().chain());
  return 1;
}

}  // namespace brivel::app
