#pragma once
// The controller's readers of a helper run's marker lines: the joint session it started and
// whether it rolled the switch back. Pure functions; any thread.
#include <optional>
#include <string>
#include <string_view>

namespace brivel::operation {

// The text after "BRIVEL_SESSION=" on the first line that begins with it (a compact Session);
// none when no line does.
std::optional<std::string> find_session_marker(std::string_view output);

// True when one line is exactly "BRIVEL_RESET".
bool has_reset_marker(std::string_view output);

}  // namespace brivel::operation
