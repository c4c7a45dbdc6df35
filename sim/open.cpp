// /usr/bin/open -a NAME | -b BUNDLE_ID of the simulated Mac: starts an application of World::apps,
// which then shows in ps. /usr/bin/open URL, for https: and x-apple.systempreferences: addresses,
// only records the address in the world: nothing reaches the host's browser.
#include <algorithm>
#include <cctype>

#include <fmt/core.h>

#include "core/text.h"
#include "sim/service_formats.h"
#include "sim/service_programs.h"

namespace brivel::sim {
namespace {

// Launch Services compares application names and bundle ids without regard to case.
bool same_ascii_words(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return std::tolower(static_cast<unsigned char>(x)) ==
                                                std::tolower(static_cast<unsigned char>(y)); });
}

}  // namespace

Reply open_application(World& world, const std::vector<std::string>& args) {
  if (args.size() == 1 && (args[0].starts_with("https://") || args[0].starts_with("x-apple.systempreferences:"))) {
    world.opened_urls.push_back(args[0]);
    return Reply{};
  }
  if (args.size() != 2 || (args[0] != "-a" && args[0] != "-b") || args[1].empty()) {
    return Reply{"", "usage: open -a APPLICATION | -b BUNDLE_IDENTIFIER | URL (only these forms are simulated)\n", 64,
                 std::nullopt};
  }
  const bool by_name = args[0] == "-a";
  std::string_view wanted = args[1];
  if (by_name && wanted.size() > 4 && same_ascii_words(wanted.substr(wanted.size() - 4), ".app")) {
    wanted.remove_suffix(4);
  }
  auto app = std::find_if(world.apps.begin(), world.apps.end(), [&](const InstalledApp& candidate) {
    return same_ascii_words(by_name ? candidate.name : candidate.bundle_id, wanted);
  });
  if (app == world.apps.end()) {
    return Reply{"", by_name ? formats::open_no_app_named(args[1]) : formats::open_no_app_with_id(args[1]), 1,
                 std::nullopt};
  }
  // An application that runs already is brought forward, not started twice.
  if (std::find(world.processes.begin(), world.processes.end(), app->executable) == world.processes.end()) {
    world.processes.push_back(app->executable);
  }
  return Reply{};
}

}  // namespace brivel::sim
