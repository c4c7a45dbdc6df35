#pragma once
// The menu-bar item's state: which VPNs are up and whether the domain rules are confirmed. Each has
// its icon colour. Plain value; any thread.
#include <cstdint>

namespace brivel::tray {

enum class TrayState : std::uint8_t {
  VpnOff = 0,
  CiscoOnly = 1,
  AmneziaOnly = 2,
  BothUnconfirmed = 3,  // both VPNs up, the rules not confirmed yet
  BothConfirmed = 4,
};
inline constexpr TrayState kTrayStates[] = {TrayState::VpnOff, TrayState::CiscoOnly, TrayState::AmneziaOnly,
                                           TrayState::BothUnconfirmed, TrayState::BothConfirmed};

}  // namespace brivel::tray
