#pragma once
// The privileged helper's modes that undo a switch: "off" and "reset" roll the switch journal back
// (reset_switch), "prepare" rolls back and then stops the profile's Cisco connection. Registered
// once at start-up, on the main thread.
namespace brivel::transaction {

void register_switch_modes();

}  // namespace brivel::transaction
