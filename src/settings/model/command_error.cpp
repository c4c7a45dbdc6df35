/*
 * Turns an Error into a CommandError, with its outermost sentence or its whole chain and no
 * `field`, and a CommandError into JSON.
 */
#include "settings/model/command_error.h"

#include "settings/model/value_form.h"

namespace brivel::settings {

Result<json::Value> command_error_to_value(const CommandError& error) { return to_sorted_value(error); }

CommandError to_command_error(const Error& error) { return CommandError{error.display(), std::nullopt}; }

CommandError whole_chain_command_error(const Error& error) { return CommandError{error.chain(), std::nullopt}; }

}  // namespace brivel::settings
