/*
 * Finds marker lines in a program's output. Both searches walk the lines through for_each_line and
 * stop at the first match; a session view points into the caller's output, which must outlive it.
 */
#include "settings/model/service.h"

#include "settings/model/helper_markers.h"

namespace brivel::settings {
namespace {

// Calls `visit` with each line, a carriage return before its line feed removed, until it says stop.
template <typename Visit>
void for_each_line(std::string_view output, Visit visit) {
  while (!output.empty()) {
    std::size_t end = output.find('\n');
    std::string_view line = output.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (!visit(line)) return;
    if (end == std::string_view::npos) return;
    // A final line feed leaves nothing behind it, so "a\n" is one line, not two.
    output.remove_prefix(end + 1);
  }
}

}  // namespace

std::optional<std::string_view> find_session_marker(std::string_view output) {
  std::optional<std::string_view> session;
  for_each_line(output, [&](std::string_view line) {
    if (!line.starts_with(marker::kSession)) return true;
    session = line.substr(marker::kSession.size());
    return false;
  });
  return session;
}

bool has_reset_marker(std::string_view output) {
  bool found = false;
  for_each_line(output, [&](std::string_view line) {
    // Overwritten for each line visited, but a match ends the walk, so a true is not replaced.
    found = line == marker::kReset;
    return !found;
  });
  return found;
}

}  // namespace brivel::settings
