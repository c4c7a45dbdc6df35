#include "app/command_line.h"

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>

#include "app/maintenance_commands.h"
#include "app/roles.h"
#include "config/config.h"
#include "control/operation_context.h"
#include "core/product.h"
#include "core/text.h"
#include "operation/helper_side.h"
#include "operation/privileged_helper.h"

namespace brivel::app {
namespace {

constexpr std::string_view kUsage =
    "Используйте --diagnose, --version, --autostart-status, --autostart on|off, --test-authorization, "
    "--test-notification, --check-connections, --settings или запустите приложение без аргументов";
constexpr std::string_view kAutostartUsage = "Используйте --autostart on или --autostart off";

// The options that start the privileged helper, and the mode each asks for.
struct HelperCommand {
  std::string_view option;
  std::string_view mode;
};
constexpr HelperCommand kHelperCommands[] = {
    {"--test-authorization", "check"},
    {"--install-domain-routing", "routing-install"},
    {"--remove-domain-routing", "routing-remove"},
};

// Options of the program whose work this build does not carry yet.
constexpr std::string_view kNotBuiltOptions[] = {
    "--settings", "--check-connections", "--test-notification", "--autostart-status", "--autostart",
};

// Writes and flushes; a reader that has gone away is the command's failure, never an exception.
Result<void> print(std::FILE* stream, std::string_view text) {
  if (std::fwrite(text.data(), 1, text.size(), stream) != text.size() || std::fflush(stream) != 0) {
    return fail(Error::last_system());
  }
  return {};
}

Result<void> print_report(const Result<std::string>& report) {
  if (!report) return fail(report.error());
  return print(stdout, *report);
}

Result<void> run_helper_command(std::string_view mode) {
  Result<std::string> text = operation::run_privileged_helper(mode, config::default_config(),
                                                              std::make_shared<control::CancelToken>());
  if (!text) return fail(text.error());
  return print(stdout, *text + "\n");
}

}  // namespace

Result<void> run_command_line(const std::vector<std::string>& args) {
  // Every later step compares, prints or passes on these words as text.
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (!text::is_valid_utf8(args[i])) return fail(fmt::format("Аргумент {} не в кодировке UTF-8", i + 1));
  }
  if (args.empty()) return fail("Приложение в строке меню пока не собрано для этой системы");
  const std::string& option = args.front();
  if (option == "--version") return print(stdout, fmt::format("{} v{}\n", kProductName, kVersion));
  if (option == "--diagnose") return print_report(diagnose_report());
  if (option == "--domain-routing-status") return print(stdout, routing_status_report());
  if (option == "--domain-routing-preview") return print_report(routing_preview_report());
  for (const HelperCommand& command : kHelperCommands) {
    if (option == command.option) return run_helper_command(command.mode);
  }
  if (option == "--authorized-helper" || option == "--helper") return operation::run_helper(args);
  if (option == "--domain-routing-daemon") return run_routing_daemon_role(args);
  if (option == "--autostart" && (args.size() < 2 || (args[1] != "on" && args[1] != "off"))) {
    return fail(std::string(kAutostartUsage));
  }
  for (const std::string_view not_built : kNotBuiltOptions) {
    if (option == not_built) return fail(fmt::format("Параметр {} не поддерживается этой сборкой", option));
  }
  return fail(std::string(kUsage));
}

int main_entry(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  register_roles();
  Result<void> result = run_command_line(args);
  if (result) return 0;
  (void)print(stderr, result.error().chain() + "\n");
  return 1;
}

}  // namespace brivel::app
