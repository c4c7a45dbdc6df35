#pragma once
// Reading the privileged helper's output for the user: its visible lines (marker lines dropped,
// warnings shown without their marker) and the markers the reports look for. Pure functions.
#include <optional>
#include <string>
#include <string_view>

namespace brivel::operation {

// The next visible line of `rest`, taking the lines it consumed off its front; none at the end.
// Lines end at line feeds (a carriage return before one removed); an empty last line is none.
std::optional<std::string_view> next_visible_helper_line(std::string_view& rest);

// Every visible line of `output`, joined with line feeds.
std::string visible_helper_text(std::string_view output);

// The sentence of the first warning line ("BRIVEL_WARNING: " and the sentence), if any.
std::optional<std::string_view> first_helper_warning(std::string_view output);

// True when one line of `output` is exactly `line`.
bool has_helper_line(std::string_view output, std::string_view line);

}  // namespace brivel::operation
