#pragma once
// The page's commands as a table: each command's name, its arguments with their JSON types, and its
// body, which runs either inline (on the main thread, where the shell delivers requests) or as a task
// on a worker thread. The dispatcher checks the arguments before any body runs, so a body reads them
// without checking again.
//
// Adding commands: a feature writes `void add_<feature>_commands(CommandTable&, ...)` beside its
// code and the application's command list (command_registry.cpp) calls it once; the dispatcher
// itself never changes. Built on the main thread while the application is built; read-only after.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_value.h"
#include "desktop/shell/shell.h"
#include "settings/model/command_error.h"

namespace brivel::desktop {

enum class ArgumentType {
  Bool,
  String,
  Object,
  ActionId,  // one of the ten action ids: a string, or an object {id: null}
};

struct Argument {
  std::string name;
  ArgumentType type;
};

// What a task body gets: the shared state (kept alive for the task), the loop proxy for work that
// must run on the main thread, and the request with its reply.
struct TaskRequest {
  SharedState state;
  std::shared_ptr<EventLoopProxy> proxy;
  CommandRequest request;
};

using InlineBody = std::function<void(Shell&, CommandRequest&)>;
using TaskBody = std::function<void(TaskRequest&)>;

struct CommandEntry {
  std::string name;
  std::vector<Argument> arguments;  // all required; no other key is accepted
  InlineBody inline_body;           // exactly one of the two bodies is set
  TaskBody task_body;
};

class CommandTable {
 public:
  // False (and nothing added) when the name is taken or the entry has not exactly one body.
  bool add(CommandEntry entry);
  const CommandEntry* find(std::string_view name) const;
  std::vector<std::string> names() const;

 private:
  std::map<std::string, CommandEntry, std::less<>> commands_;
};

// The argument reader: nullopt when `args` (an object) holds exactly the entry's arguments with their
// types; otherwise the rejection, a JSON string naming the command and the argument.
std::optional<std::string> check_arguments(const CommandEntry& entry, const json::Value& args);

// The action id of a checked ActionId argument.
std::string action_id_argument(const json::Value& value);

// Answers, each a compact JSON text.
void resolve_null(Reply& reply);
void resolve_value(Reply& reply, const json::Value& value);
void reject_with(Reply& reply, const settings::CommandError& error);
void reject_with(Reply& reply, std::string message);  // a CommandError with no field
// `to_command_error`: the outermost sentence only.
void reject_with(Reply& reply, const Error& error);

}  // namespace brivel::desktop
