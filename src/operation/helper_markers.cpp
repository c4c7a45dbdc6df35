/*
 * Picks the session text and the rollback sign out of a helper run's output, scanning line by
 * line.
 */
#include "operation/helper_markers.h"

#include "operation/helper_output.h"
#include "settings/model/helper_markers.h"

namespace brivel::operation {

std::optional<std::string> find_session_marker(std::string_view output) {
  while (!output.empty()) {
    const std::size_t end = output.find('\n');
    const std::string_view line = output.substr(0, end);
    if (line.starts_with(settings::marker::kSession)) return std::string(line.substr(settings::marker::kSession.size()));
    // npos + 1 wraps to 0, so without this break an unterminated last line would be read again
    // forever.
    if (end == std::string_view::npos) break;
    output.remove_prefix(end + 1);
  }
  return std::nullopt;
}

bool has_reset_marker(std::string_view output) { return has_helper_line(output, settings::marker::kReset); }

}  // namespace brivel::operation
