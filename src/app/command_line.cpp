#include "app/command_line.h"

#include <cstdio>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "core/product.h"

namespace brivel::app {

Result<void> run_command_line(const std::vector<std::string>& args) {
  if (args.empty()) return fail("Приложение в строке меню пока не собрано для этой системы");
  const std::string& option = args.front();
  if (option == "--version") {
    fmt::print("{} v{}\n", kProductName, kVersion);
    std::fflush(stdout);
    return {};
  }
  return fail(fmt::format("Неизвестный параметр {}", option));
}

int main_entry(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  Result<void> result = run_command_line(args);
  if (result) return 0;
  fmt::print(stderr, "{}\n", result.error().chain());
  return 1;
}

}  // namespace brivel::app
