#pragma once
// The application side of the privileged helper: runs this program's own executable as root for
// one helper mode, first through sudo without a password, then once through the administrator
// dialog, tied to it by a private control channel, and returns what the helper printed.
// Blocks the calling thread for the whole run; callers run it on a worker thread. Runs on
// different threads are independent (each has its own folder, socket and accept thread).
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control/operation_context.h"
#include "config/config.h"
#include "control/tool_runner.h"
#include "core/error.h"

namespace brivel::operation {

// The first line of every "--authorized-helper" run.
inline constexpr std::string_view kHelperStartLine = "BRIVEL_AUTHORIZED_HELPER";
inline constexpr char kSudoProgram[] = "/usr/bin/sudo";
inline constexpr char kDialogProgram[] = "/usr/bin/osascript";

// The profile as a helper run takes it: the compact JSON word passed on the command line and the
// time limit of each of the sudo and dialog runs.
struct HelperProfile {
  std::string json;
  std::chrono::seconds limit;
};

// (vpn_hosts + corporate_resources) × 12 + connection_timeout_seconds + 180 seconds.
std::chrono::seconds helper_time_limit(std::size_t vpn_hosts, std::size_t corporate_resources,
                                       std::uint64_t connection_timeout_seconds);

// The profile's compact JSON and the limit that its lists and connection time-out give.
HelperProfile helper_profile(const config::Config& profile);

// Runs the helper in `mode` for the calling user with helper_profile(profile).
Result<std::string> run_privileged_helper(std::string_view mode, const config::Config& profile,
                                          std::shared_ptr<control::CancelToken> cancel);

// Runs the helper in `mode` for the calling user. `cancel` is the caller's token (may be null);
// before the helper connects it kills sudo or the dialog, afterwards it is passed to the helper.
// Returns the helper's standard output without the start line.
Result<std::string> run_privileged_helper(std::string_view mode, const HelperProfile& profile,
                                          std::shared_ptr<control::CancelToken> cancel);

// The sudo run's answer: the helper's text or its error; none when the dialog should be tried
// (sudo failed before the helper printed its start line).
std::optional<Result<std::string>> read_helper_result(const control::ToolOutput& output);

// Each word in single quotes, an inner quote written as '\'' ; nothing else escaped.
std::vector<std::string> shell_quote_words(const std::vector<std::string>& words);

}  // namespace brivel::operation
