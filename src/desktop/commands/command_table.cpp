/*
 * Keeps the commands by name, checks a request's JSON arguments against the declared ones, and
 * turns results into replies. A body may rely on check_arguments having passed, which is why
 * action_id_argument reads its value without reporting errors. Argument refusals are plain JSON
 * strings, while reject_with sends a CommandError as JSON.
 */
#include "desktop/commands/command_table.h"

#include <fmt/core.h>

#include "core/json_writer.h"
#include "desktop/commands/action_ids.h"

namespace brivel::desktop {

namespace {

std::string quoted(std::string_view text) {
  std::string out;
  json::append_quoted(out, text);
  return out;
}

std::string_view type_words(ArgumentType type) {
  switch (type) {
    case ArgumentType::Bool:
      return "логическим значением";
    case ArgumentType::String:
      return "строкой";
    case ArgumentType::Object:
      return "объектом";
    case ArgumentType::ActionId:
      return "одним из действий приложения";
  }
  return "";
}

// Takes "quit" and {"quit":null} alike; an object with two keys, a value other than null or an
// unlisted id fails. The size test must come before begin() is read.
bool is_action_id(const json::Value& value) {
  if (const std::string* text = value.as_string()) return find_action_id(*text).has_value();
  const json::Object* object = value.as_object();
  if (!object || object->size() != 1) return false;
  const json::Member& only = *object->begin();
  return only.value.is_null() && find_action_id(only.key).has_value();
}

bool has_type(const json::Value& value, ArgumentType type) {
  switch (type) {
    case ArgumentType::Bool:
      return value.is_bool();
    case ArgumentType::String:
      return value.is_string();
    case ArgumentType::Object:
      return value.is_object();
    case ArgumentType::ActionId:
      return is_action_id(value);
  }
  return false;
}

}  // namespace

bool CommandTable::add(CommandEntry entry) {
  // Comparing the two bodies as booleans refuses both bad cases at once: neither set (false ==
  // false) and both set (true == true).
  if (entry.name.empty() || static_cast<bool>(entry.inline_body) == static_cast<bool>(entry.task_body)) return false;
  if (commands_.contains(entry.name)) return false;
  // The key needs its own copy, since the entry, name included, is moved into the map.
  std::string name = entry.name;
  commands_.emplace(std::move(name), std::move(entry));
  return true;
}

// The pointer stays valid when more commands are added, because a std::map does not move its
// nodes.
const CommandEntry* CommandTable::find(std::string_view name) const {
  auto it = commands_.find(name);
  return it == commands_.end() ? nullptr : &it->second;
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> names;
  for (const auto& [name, entry] : commands_) names.push_back(name);
  return names;
}

std::optional<std::string> check_arguments(const CommandEntry& entry, const json::Value& args) {
  const json::Object* object = args.as_object();
  if (!object) return quoted(fmt::format("Аргументы команды {} должны быть объектом.", entry.name));
  for (const Argument& argument : entry.arguments) {
    const json::Value* value = object->find(argument.name);
    if (!value) return quoted(fmt::format("Команде {} не передан аргумент «{}».", entry.name, argument.name));
    if (!has_type(*value, argument.type)) {
      return quoted(fmt::format("Аргумент «{}» команды {} должен быть {}.", argument.name, entry.name,
                                type_words(argument.type)));
    }
  }
  // The loop above proved every declared argument present; this one finds undeclared keys, so
  // together they demand an exact match. For a command without arguments, {} passes and {"x":1} is
  // refused here.
  for (const json::Member& member : *object) {
    bool declared = false;
    for (const Argument& argument : entry.arguments) declared = declared || argument.name == member.key;
    if (!declared) return quoted(fmt::format("Команда {} не принимает аргумент «{}».", entry.name, member.key));
  }
  return std::nullopt;
}

std::string action_id_argument(const json::Value& value) {
  if (const std::string* text = value.as_string()) return *text;
  const json::Object* object = value.as_object();
  // In {"refresh":null} the id is the key. A value that check_arguments would refuse, such as a
  // number or {}, gives an empty string.
  return object && !object->empty() ? object->begin()->key : std::string();
}

void resolve_null(Reply& reply) { reply.resolve("null"); }

void resolve_value(Reply& reply, const json::Value& value) { reply.resolve(json::write_compact(value)); }

void reject_with(Reply& reply, const settings::CommandError& error) {
  // If the error cannot be turned into JSON, its message alone is sent as a JSON string, so the
  // request is still answered.
  Result<json::Value> value = settings::command_error_to_value(error);
  reply.reject(value ? json::write_compact(*value) : quoted(error.message));
}

void reject_with(Reply& reply, std::string message) {
  reject_with(reply, settings::CommandError{std::move(message), std::nullopt});
}

void reject_with(Reply& reply, const Error& error) { reject_with(reply, error.display()); }

}  // namespace brivel::desktop
