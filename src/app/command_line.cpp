#include "app/command_line.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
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
#include "settings/commands/start_at_login.h"
#include "operation/helper_side.h"
#include "operation/privileged_helper.h"
#include "platform/system_path.h"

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

// The start of the menu-bar application: no argument, or one of its start-up options.
bool starts_application(const std::vector<std::string>& args) {
  return args.empty() || args.front() == "--settings" || args.front() == "--check-connections" ||
         args.front() == "--test-notification";
}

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

Result<void> print_login_item_status(const Result<desktop::LoginItemStatus>& status) {
  if (!status) return fail(status.error());
  return print(stdout, std::string(desktop::debug_login_item_status(*status)) + "\n");
}

Result<void> run_helper_command(std::string_view mode) {
  Result<std::string> text = operation::run_privileged_helper(mode, config::default_config(),
                                                              std::make_shared<control::CancelToken>());
  if (!text) return fail(text.error());
  return print(stdout, *text + "\n");
}

}  // namespace

Result<void> run_command_line(const std::vector<std::string>& args, ApplicationStart start_application) {
  // Every later step compares, prints or passes on these words as text.
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (!text::is_valid_utf8(args[i])) return fail(fmt::format("Аргумент {} не в кодировке UTF-8", i + 1));
  }
  if (args.empty()) return start_application(std::nullopt);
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
  if (starts_application(args)) return start_application(option);
  if (option == "--autostart") {
    if (args.size() < 2 || (args[1] != "on" && args[1] != "off")) return fail(std::string(kAutostartUsage));
    return print_login_item_status(desktop::start_at_login().set_autostart_enabled(args[1] == "on"));
  }
  if (option == "--autostart-status") return print_login_item_status(desktop::start_at_login().read_login_item_status());
  return fail(std::string(kUsage));
}

int main_entry(int argc, char** argv, ApplicationStart start_application) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  // Nothing but the version is answered before the simulated Mac is known to be one: a host
  // folder named as the root is refused before any file or program is touched.
  if (args.empty() || args.front() != "--version") {
    if (Result<void> root = platform::check_sysroot(); !root) {
      (void)print(stderr, root.error().chain() + "\n");
      return 1;
    }
  }
  register_roles();
  Result<void> result = run_command_line(args, start_application);
  if (!result) (void)print(stderr, result.error().chain() + "\n");
  const int status = result ? 0 : 1;
  if (starts_application(args)) {
    // The application's threads are never joined: leave before any static is destroyed under them.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
  }
  return status;
}

}  // namespace brivel::app
