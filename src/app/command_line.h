#pragma once
// The command-line dispatcher of the one executable. Runs on the main thread before anything else.
#include <string>
#include <vector>

#include "core/error.h"

namespace brivel::app {

// Runs the command line and turns its outcome into an exit status; errors go to standard error
// as their whole chain.
int main_entry(int argc, char** argv);

// The dispatch itself; writes a successful command's output to standard output.
Result<void> run_command_line(const std::vector<std::string>& args);

}  // namespace brivel::app
