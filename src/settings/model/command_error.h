#pragma once
// CommandError: the value a failed page command is rejected with. Plain value.
#include <optional>
#include <string>

#include "core/error.h"
#include "core/json_record.h"
#include "core/json_value.h"

namespace brivel::settings {

struct CommandError {
  std::string message;               // the Russian sentence the page shows
  std::optional<std::string> field;  // the form input at fault ("service", "hosts.3", ...), if one

  bool operator==(const CommandError&) const = default;
};

inline const auto& json_record(const CommandError*) {
  using namespace json;
  static const auto layout = record<CommandError>("CommandError", Unknown::Ignore,
                                                field("field", &CommandError::field),
                                                field("message", &CommandError::message));
  return layout;
}

// {"field": …, "message": …} as a JSON value, `field` null when absent.
Result<json::Value> command_error_to_value(const CommandError& error);

// The outermost sentence only: what most commands show.
CommandError to_command_error(const Error& error);
// Every sentence, outermost first, joined by ": ": for the failures whose reason the user needs.
CommandError whole_chain_command_error(const Error& error);

}  // namespace brivel::settings
