/*
 * Splits helper output into lines and sorts them into markers, warnings and plain text. next_line
 * cuts one line off the front of a view, and the public functions loop over it until it gives
 * none. The views returned point into the caller's text, which must outlive them.
 */
#include "operation/helper_output.h"

#include "settings/model/helper_markers.h"

namespace brivel::operation {
namespace {

std::optional<std::string_view> next_line(std::string_view& rest) {
  if (rest.empty()) return std::nullopt;
  const std::size_t end = rest.find('\n');
  std::string_view line = rest.substr(0, end);
  if (end == std::string_view::npos) {
    rest = {};
  } else {
    rest.remove_prefix(end + 1);
    // Runs just for lines ended by a line feed; a carriage return closing an unterminated last
    // line stays.
    if (line.ends_with('\r')) line.remove_suffix(1);
  }
  return line;
}

std::optional<std::string_view> warning_sentence(std::string_view line) {
  // The marker is 16 bytes long, so a line of exactly 16 yields an empty sentence, not none.
  if (line.size() <= 15 || !line.starts_with(settings::marker::kWarning)) return std::nullopt;
  return line.substr(settings::marker::kWarning.size());
}

}  // namespace

std::optional<std::string_view> next_visible_helper_line(std::string_view& rest) {
  while (std::optional<std::string_view> line = next_line(rest)) {
    if (line->starts_with(settings::marker::kSession)) continue;
    if (*line == settings::marker::kInternetVerified || *line == settings::marker::kReset) continue;
    if (std::optional<std::string_view> sentence = warning_sentence(*line)) return sentence;
    return line;
  }
  return std::nullopt;
}

std::string visible_helper_text(std::string_view output) {
  std::string text;
  // Testing text.empty() instead would lose the separator after an empty first line: "\na" must
  // stay "\na".
  bool first = true;
  while (std::optional<std::string_view> line = next_visible_helper_line(output)) {
    if (!first) text += '\n';
    text += *line;
    first = false;
  }
  return text;
}

std::optional<std::string_view> first_helper_warning(std::string_view output) {
  while (std::optional<std::string_view> line = next_line(output)) {
    if (std::optional<std::string_view> sentence = warning_sentence(*line)) return sentence;
  }
  return std::nullopt;
}

bool has_helper_line(std::string_view output, std::string_view wanted) {
  while (std::optional<std::string_view> line = next_line(output)) {
    if (*line == wanted) return true;
  }
  return false;
}

}  // namespace brivel::operation
