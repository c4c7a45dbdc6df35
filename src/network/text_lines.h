#pragma once
// Line and white-space helpers for reading the text that system programs print. Pure; any thread.
#include <optional>
#include <string_view>
#include <vector>

namespace brivel::network {

// The text without leading and trailing Unicode white space.
std::string_view trim_white(std::string_view text);

// The lines of `text`: split at LF, one CR before each LF dropped, no empty last line after a final LF.
std::vector<std::string_view> text_lines(std::string_view text);

// The words of `line`, split at runs of ASCII white space (the tables are ASCII).
std::vector<std::string_view> split_words(std::string_view line);

// The first line whose trimmed left part (before its first colon) equals `key` exactly yields its
// trimmed right part, possibly empty. Lines without a colon are skipped.
std::optional<std::string_view> find_field_value(std::string_view text, std::string_view key);

}  // namespace brivel::network
