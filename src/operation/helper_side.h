#pragma once
// The helper side of the privileged helper: what this program does when it is started as root
// with "--authorized-helper" (or "--helper", which prints no start line). Checks its rights and
// its caller, shakes hands on the control channel, runs one helper mode under a 1200 s operation
// context that the channel can cancel, and returns the mode's result.
//
// The modes live in a registry: "check" is built in; every other mode is registered by the part
// of the program that does its work, before the command line runs (main thread, start-up only).
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "core/error.h"

namespace brivel::operation {

inline constexpr std::string_view kCheckSentence =
    "Подтверждение администратора работает. VPN-подключения не изменялись.";

// What a mode is given: the calling user and the profile word as passed (modes that need it
// read it with require_profile or require_switch_profile).
struct HelperInvocation {
  uid_t uid = 0;
  std::optional<std::string> profile;
};

using HelperModeWork = std::function<Result<void>(const HelperInvocation&)>;

// Makes `mode` (an exact, case-sensitive word) run `work`. A later registration replaces an
// earlier one. Not thread-safe: call at start-up, before run_helper.
void register_helper_mode(std::string_view mode, HelperModeWork work);

// The profile of a mode that needs one: "Нет профиля" without the word, else the word read as a
// Config (unknown keys refused) and checked by validate_config, or validate_config_for_switch.
Result<config::Config> require_profile(const HelperInvocation& invocation);
Result<config::Config> require_switch_profile(const HelperInvocation& invocation);

// The words after the program's path, the first one "--authorized-helper" or "--helper".
Result<void> run_helper(const std::vector<std::string>& args);

// A uid word: decimal, at most 32 bits, one optional leading "+". The number reader's own texts,
// with no context added.
Result<uid_t> parse_uid_word(std::string_view word);

// parse_uid_word, and an ordinary account: 501 or more.
Result<uid_t> parse_ordinary_uid(std::string_view word);

// Writes `text` to standard output and flushes it; for the modes' report and marker lines. Best
// effort: the application may be gone, and the mode's work must go on regardless (a switch half
// made is worse than a report lost). The first failure is kept and fails the run once the mode ends.
void write_helper_output(std::string_view text);

}  // namespace brivel::operation
