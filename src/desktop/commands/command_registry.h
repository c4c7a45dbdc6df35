#pragma once
// The application's command list: the command layer's own commands plus every feature's.
//
// How a feature plugs in (no edit of the dispatcher or of this file): it provides a
// CommandRegistration, a function that adds its commands to the table, e.g.
//   CommandRegistration settings_commands(...) {
//     return [...](CommandTable& table) {
//       table.add({"load_settings", {}, handle_load_settings, {}});                 // inline
//       table.add({"list_services", {}, {}, handle_list_services});                 // task
//       table.add({"save_profiles", {{"profiles", ArgumentType::Object}}, handle_save_profiles, {}});
//     };
//   }
// and the start passes it to make_dispatcher() with the others. A name added twice keeps its first
// body; the names a registration could not add are returned so the start can report them.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "desktop/commands/core_commands.h"
#include "desktop/commands/dispatcher.h"

namespace brivel::desktop {

using CommandRegistration = std::function<void(CommandTable&)>;

struct CommandList {
  std::shared_ptr<Dispatcher> dispatcher;
  std::vector<std::string> refused;  // names a registration tried to add twice
};

CommandList make_dispatcher(CorePorts core, const std::vector<CommandRegistration>& features,
                            std::shared_ptr<TaskRunner> tasks);

}  // namespace brivel::desktop
