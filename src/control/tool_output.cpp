// The texts made from a finished run: its wait status in the platform's wording and its output
// decoded for messages.
#include <signal.h>
#include <string.h>
#include <sys/wait.h>

#include <string>
#include <string_view>

#include <fmt/core.h>

#include "control/tool_runner.h"

namespace brivel::control {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// UTF-8 with each maximal invalid subpart replaced by one U+FFFD.
std::string decode_lossy(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) {
      text += static_cast<char>(lead);
      ++i;
      continue;
    }
    // Continuation bytes to expect and the range allowed for the first of them.
    std::size_t needed = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      needed = 1;
    } else if (lead == 0xE0) {
      needed = 2, low = 0xA0;
    } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
      needed = 2;
    } else if (lead == 0xED) {
      needed = 2, high = 0x9F;
    } else if (lead == 0xF0) {
      needed = 3, low = 0x90;
    } else if (lead >= 0xF1 && lead <= 0xF3) {
      needed = 3;
    } else if (lead == 0xF4) {
      needed = 3, high = 0x8F;
    }
    std::size_t end = i + 1;
    bool whole = needed > 0;
    for (std::size_t k = 0; k < needed; ++k, ++end) {
      const bool in_range = end < bytes.size() && static_cast<unsigned char>(bytes[end]) >= (k == 0 ? low : 0x80) &&
                            static_cast<unsigned char>(bytes[end]) <= (k == 0 ? high : 0xBF);
      if (!in_range) {
        whole = false;
        break;
      }
    }
    if (whole) {
      text.append(bytes.substr(i, end - i));
    } else {
      text.append(kReplacement);
    }
    i = end;
  }
  return text;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point starting at `at` of valid UTF-8 and its length.
std::pair<char32_t, std::size_t> code_point_at(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  char32_t c = length == 1 ? lead : lead & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (static_cast<unsigned char>(text[at + k]) & 0x3F);
  return {c, length};
}

// Trims Unicode White_Space from both ends of valid UTF-8.
std::string_view trim(std::string_view text) {
  while (!text.empty()) {
    const auto [c, length] = code_point_at(text, 0);
    if (!is_white_space(c)) break;
    text.remove_prefix(length);
  }
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    if (!is_white_space(code_point_at(text, start).first)) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

std::string signal_text(int signal) {
  std::string text = std::to_string(signal);
  if (const char* name = sigabbrev_np(signal); name != nullptr) text += fmt::format(" (SIG{})", name);
  return text;
}

}  // namespace

std::string describe_wait_status(int status) {
  if (WIFEXITED(status)) return "exit status: " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    std::string text = "signal: " + signal_text(WTERMSIG(status));
    if (WCOREDUMP(status)) text += " (core dumped)";
    return text;
  }
  if (WIFSTOPPED(status)) return "stopped (not terminated) by signal: " + signal_text(WSTOPSIG(status));
  if (WIFCONTINUED(status)) return "continued (WIFCONTINUED)";
  return fmt::format("unrecognised wait status: {} {:#x}", status, status);
}

Result<std::string> tool_output_text(std::string_view program, const ToolOutput& output) {
  if (output.success()) return decode_lossy(output.out);
  std::string detail;
  for (const std::string* stream : {&output.err, &output.out}) {
    const std::string decoded = decode_lossy(*stream);
    const std::string_view trimmed = trim(decoded);
    if (trimmed.empty()) continue;
    if (!detail.empty()) detail += '\n';
    detail += trimmed;
  }
  return fail(fmt::format("{} ({}): {}", program, describe_wait_status(output.status), detail));
}

}  // namespace brivel::control
