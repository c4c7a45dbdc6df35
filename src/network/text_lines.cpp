/*
 * Cuts program output into lines, words and "key: value" fields. The results are views into the
 * caller's text, not copies, so that text must outlive them.
 */
#include "network/text_lines.h"

#include "core/text.h"

namespace brivel::network {
namespace {

bool is_white(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

}  // namespace

std::string_view trim_white(std::string_view text) { return text::trim(text); }

std::vector<std::string_view> text_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The CR goes only where an LF follows; an unterminated last line keeps its own.
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::vector<std::string_view> split_words(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_white(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !is_white(line[i])) ++i;
    // Trailing white space leaves start at the end of the line, and this test keeps it from adding
    // an empty word.
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

std::optional<std::string_view> find_field_value(std::string_view text, std::string_view key) {
  for (std::string_view line : text_lines(text)) {
    line = trim_white(line);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    // The first match wins, even when its value is empty.
    if (trim_white(line.substr(0, colon)) == key) return trim_white(line.substr(colon + 1));
  }
  return std::nullopt;
}

}  // namespace brivel::network
