// /bin/launchctl of the simulated Mac: asuser, and the system domain's jobs over the sim's launchd
// (sim/launchd.h).
#include <unistd.h>

#include <algorithm>
#include <charconv>

#include <fmt/core.h>

#include "platform/system_path.h"
#include "sim/service_programs.h"

namespace brivel::sim {
namespace {

constexpr std::string_view kLaunchctlUsage =
    "usage: launchctl asuser UID PROGRAM [ARG...] | print|enable|disable|bootout system/LABEL | "
    "bootstrap system PLIST (only these forms are simulated)\n";

Reply launchctl_usage() { return Reply{"", std::string(kLaunchctlUsage), 64, std::nullopt}; }

// asuser UID PROGRAM ARGS...: the command runs in the user's bootstrap context, which the sim does
// not model; what matters is that PROGRAM and the programs named in its arguments (sudo's command)
// are the sysroot's own.
Reply asuser(const std::vector<std::string>& args) {
  unsigned uid = 0;
  const std::string& id = args[1];
  if (std::from_chars(id.data(), id.data() + id.size(), uid).ptr != id.data() + id.size() || id.empty()) {
    return launchctl_usage();
  }
  Result<std::filesystem::path> program = sysroot_program(args[2]);
  if (!program) return Reply{"", fmt::format("launchctl asuser: {}\n", program.error().chain()), 1, std::nullopt};
  std::vector<std::string> argv{program->string()};
  for (std::size_t i = 3; i < args.size(); ++i) {
    Result<std::filesystem::path> named = args[i].starts_with("/") ? sysroot_program(args[i]) : fail("not a path");
    argv.push_back(named ? named->string() : args[i]);
  }
  return Reply{"", "", 0, std::move(argv)};
}

}  // namespace

Result<std::filesystem::path> sysroot_program(std::string_view mac_path) {
  const std::filesystem::path path(mac_path);
  const auto refused = [&] { return fail(fmt::format("{} is not a program of the simulated Mac", mac_path)); };
  if (!path.is_absolute()) return refused();
  for (const std::filesystem::path& part : path) {
    if (part == "..") return refused();
  }
  // The folders on the way must stay beneath the root; the file itself may be a link to the sim's
  // own binary outside it.
  std::error_code ec;
  const std::filesystem::path root = std::filesystem::canonical(platform::sysroot(), ec);
  if (ec) return refused();
  const std::filesystem::path mapped = platform::system_path(path);
  const std::filesystem::path folder = std::filesystem::canonical(mapped.parent_path(), ec);
  if (ec) return refused();
  const auto [root_end, _] = std::mismatch(root.begin(), root.end(), folder.begin(), folder.end());
  if (root_end != root.end()) return refused();
  const std::filesystem::path inside = folder / mapped.filename();
  if (!std::filesystem::is_regular_file(inside, ec) || ::access(inside.c_str(), X_OK) != 0) return refused();
  return inside;
}

Reply launchctl(World& world, const std::vector<std::string>& args) {
  (void)world;
  if (args.size() >= 3 && args[0] == "asuser") return asuser(args);
  return launchctl_usage();
}

}  // namespace brivel::sim
