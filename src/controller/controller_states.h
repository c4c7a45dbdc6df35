#pragma once
// The controller's states as named values. The numbers are the ones the page, the stored files and
// the log have always carried, so a cast at those edges keeps them; nothing else relies on them.
// Plain values; any thread.
#include <cstdint>

#include "tray/tray_state.h"

namespace brivel::controller {

using tray::TrayState;

// The joint session.
enum class SwitchState : std::uint8_t {
  Standard = 0,
  SwitchingOn = 1,
  Active = 2,
  CiscoWithoutAmnezia = 3,
  Resetting = 4,
  ResetNeeded = 5,
};

// Switching on or resetting: the monitors hold their checks and the page shows the switch busy.
constexpr bool switching(SwitchState state) {
  return state == SwitchState::SwitchingOn || state == SwitchState::Resetting;
}
// A joint session that is up, the one the joint-session monitor watches.
constexpr bool joint_session_up(SwitchState state) {
  return state == SwitchState::Active || state == SwitchState::CiscoWithoutAmnezia;
}

// What the joint-session monitor found.
enum class ClientCode : std::uint8_t {
  ConnectedWithTunnel = 0,  // Cisco connected with the AmneziaWG tunnel
  Connecting = 1,           // connecting or reasserting
  ConnectedWithoutTunnel = 2,
  Disconnected = 3,         // disconnected or not listed
};

// The checks a monitor announces before it runs them.
enum class CheckPhase : std::uint8_t { JointSession = 0, Status = 1, Connectivity = 2 };

// Cisco's connection as scutil reports it.
enum class VpnState : std::uint8_t {
  Unknown = 0,
  Connected = 1,
  Disconnected = 2,
  Connecting = 3,
  Reasserting = 4,
  Disconnecting = 5,
};

// Cisco between two settled states.
constexpr bool vpn_in_transition(VpnState state) {
  return state == VpnState::Connecting || state == VpnState::Reasserting || state == VpnState::Disconnecting;
}

enum class AmneziaState : std::uint8_t { NotSeen = 0, TunnelUp = 1, NoUsableTunnel = 2 };

// A yes/no fact the last check may not have settled.
enum class Tristate : std::uint8_t { No = 0, Yes = 1, Unknown = 2 };

}  // namespace brivel::controller
