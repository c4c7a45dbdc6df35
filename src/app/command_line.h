#pragma once
// The command-line dispatcher of the one executable. Runs on the main thread before anything else.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace brivel::app {

// The start of the menu-bar application for `option` (none, "--settings", "--check-connections" or
// "--test-notification"). The executable loads it from the desktop module; the module links it.
using ApplicationStart = Result<void> (*)(std::optional<std::string_view> option);

// Runs the command line and turns its outcome into an exit status; errors go to standard error
// as their whole chain.
int main_entry(int argc, char** argv, ApplicationStart start_application);

// The dispatch itself; writes a successful command's output to standard output.
Result<void> run_command_line(const std::vector<std::string>& args, ApplicationStart start_application);

}  // namespace brivel::app
