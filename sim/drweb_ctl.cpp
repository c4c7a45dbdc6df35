// /usr/local/bin/drweb-ctl of the simulated Mac: Dr.Web's firewall whitelist, shown with cfshow and
// changed with cfset --Add/--Erase. A change shows only after World::drweb_delay_ms, as Dr.Web
// applies its settings in the background.
#include <algorithm>
#include <chrono>

#include "core/text.h"
#include "sim/service_formats.h"
#include "sim/service_programs.h"

namespace brivel::sim {
namespace {

constexpr std::string_view kWhitelist = "MacFirewall.Whitelist";
constexpr std::size_t kMaxValueBytes = 4096;
constexpr std::size_t kMaxValues = 256;

long long monotonic_ms() {
  // CLOCK_MONOTONIC is one clock for every process of the machine, so the due times in the world
  // mean the same to each drweb-ctl run.
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void apply_due_changes(World& world) {
  const long long now = monotonic_ms();
  auto& list = world.drweb_whitelist;
  std::vector<DrWebChange> waiting;
  for (DrWebChange& change : world.drweb_pending) {
    if (change.due_ms > now) {
      waiting.push_back(std::move(change));
    } else if (change.add) {
      if (std::find(list.begin(), list.end(), change.value) == list.end()) list.push_back(change.value);
    } else {
      list.erase(std::remove(list.begin(), list.end(), change.value), list.end());
    }
  }
  world.drweb_pending = std::move(waiting);
}

}  // namespace

Reply drweb_ctl(World& world, const std::vector<std::string>& args) {
  apply_due_changes(world);
  if (args.size() == 2 && args[0] == "cfshow" && args[1] == kWhitelist) {
    return Reply{formats::drweb_cfshow(kWhitelist, world.drweb_whitelist), "", 0, std::nullopt};
  }
  if (args.size() == 4 && args[0] == "cfset" && args[1] == kWhitelist && (args[3] == "--Add" || args[3] == "--Erase")) {
    // The world file is bounded: a runaway caller must not make it unreadable for every program.
    if (args[2].size() > kMaxValueBytes || world.drweb_whitelist.size() + world.drweb_pending.size() >= kMaxValues) {
      return Reply{"", "Error: the value does not fit into MacFirewall.Whitelist\n", 1, std::nullopt};
    }
    // Kept as valid UTF-8, as the world is JSON.
    world.drweb_pending.push_back(
        DrWebChange{text::decode_lossy(args[2]), args[3] == "--Add", monotonic_ms() + world.drweb_delay_ms});
    apply_due_changes(world);
    return Reply{};
  }
  return Reply{"", "usage: drweb-ctl cfshow MacFirewall.Whitelist | cfset MacFirewall.Whitelist VALUE --Add|--Erase "
                   "(only these forms are simulated)\n",
               64, std::nullopt};
}

}  // namespace brivel::sim
