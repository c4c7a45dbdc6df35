#pragma once
// The action ids the page's run_action and the menu-bar menu send to the controller, in the order
// of their index, and which of them wait while an operation runs.
#include <array>
#include <optional>
#include <string_view>

namespace brivel::desktop {

struct ActionIdEntry {
  std::string_view id;
  bool refused_while_busy;
};

inline constexpr std::array<ActionIdEntry, 10> kActionIds{{
    {"refresh", false},
    {"routing-repair", true},
    {"disable-automatic", true},
    {"power-on", true},
    {"power-off", true},
    {"notification-settings", false},
    {"release", false},
    {"cisco", false},
    {"login-settings", false},
    {"quit", true},
}};

// The entry of exactly `id` (letter case counts).
inline std::optional<ActionIdEntry> find_action_id(std::string_view id) {
  for (const ActionIdEntry& entry : kActionIds) {
    if (entry.id == id) return entry;
  }
  return std::nullopt;
}

}  // namespace brivel::desktop
