// The texts made from a finished run: its wait status in the platform's wording and its output
// decoded for messages.
#include <signal.h>
#include <string.h>
#include <sys/wait.h>

#include <string>
#include <string_view>

#include <fmt/core.h>

#include "control/tool_runner.h"
#include "core/text.h"

namespace brivel::control {
namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point starting at `at` of valid UTF-8 and its length.
std::pair<char32_t, std::size_t> code_point_at(std::string_view text, std::size_t at) {
  // The lead byte alone fixes the length and nothing compares it with the text's size, so valid
  // UTF-8 is a precondition. E2 80 83 gives length 3, 0xE2 & 0x0F = 2, then (2 << 6 | 0) << 6 | 3
  // = 0x2003, a space.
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
    // Steps back over continuation bytes (10xxxxxx) to the lead byte, so that a multi-byte space
    // is tested and cut as a whole.
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    if (!is_white_space(code_point_at(text, start).first)) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

std::string signal_text(int signal) {
  std::string text = std::to_string(signal);
  // The name comes without its prefix ("KILL"), hence the added SIG; a number with no known name
  // stands alone.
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
  if (output.success()) return text::decode_lossy(output.out);
  std::string detail;
  // Error output goes first, as it usually holds the cause. A blank stream is skipped, so the
  // newline appears just between two texts.
  for (const std::string* stream : {&output.err, &output.out}) {
    const std::string decoded = text::decode_lossy(*stream);
    // A view into `decoded`, so it must be copied into `detail` before this pass ends. Decoding
    // first also gives trim the valid UTF-8 it needs.
    const std::string_view trimmed = trim(decoded);
    if (trimmed.empty()) continue;
    if (!detail.empty()) detail += '\n';
    detail += trimmed;
  }
  // With both streams blank the message still ends in ": " and an empty detail.
  return fail(fmt::format("{} ({}): {}", program, describe_wait_status(output.status), detail));
}

}  // namespace brivel::control
