/*
 * Asks scutil for the state of one Cisco service, stops it, and runs programs as the logged-in
 * user. stop_anyconnect looks the service up in the list, queries its state, sends at most one
 * stop and polls until Disconnected. Queries run directly, while the stop goes through
 * run_in_user_session.
 */
#include "transaction/cisco_connection.h"

#include <algorithm>

#include "control/operation_context.h"
#include "control/tool_runner.h"
#include "platform/tools.h"

namespace brivel::transaction {
namespace {

using network::CiscoStatus;
using namespace std::chrono_literals;

// The 5 s cover the whole stop, lookup included; with 200 ms between polls that leaves room for
// about 25 rounds at most.
constexpr auto kStopWait = 5s;
constexpr auto kStopToolLimit = 2s;
constexpr auto kStopPoll = 200ms;

}  // namespace

Result<std::string> run_in_user_session(uid_t uid, std::string_view program, const std::vector<std::string>& args) {
  const std::string user = std::to_string(uid);
  // sudo reads a user that starts with # as a numeric uid, so 501 becomes #501 and no user name
  // has to be looked up.
  std::vector<std::string> words{"asuser", user, std::string(tools::kSudo), "-u", "#" + user, std::string(program)};
  words.insert(words.end(), args.begin(), args.end());
  return control::run_tool_text(tools::kLaunchctl, words);
}

Result<CiscoStatus> query_cisco_status(std::string_view service_id) {
  Result<std::string> status = network::nc_status(service_id);
  if (!status) return fail(status.error());
  return network::parse_nc_status(*status);
}

Result<void> stop_anyconnect(uid_t uid, std::string_view service_id) {
  // The guard must stay in scope to the end: the list, the stop, the status queries and the pauses
  // all run under its deadline.
  control::OperationContextGuard bounded =
      control::enter_operation_context(control::nested_operation_context(kStopWait, kStopToolLimit));
  Result<std::string> listed = control::run_tool_text(tools::kScutil, {"--nc", "list"});
  if (!listed) return fail(listed.error());
  const std::vector<settings::Service> services = network::parse_nc_list(*listed);
  if (std::none_of(services.begin(), services.end(), [&](const settings::Service& s) { return s.id == service_id; })) {
    return {};
  }
  Result<CiscoStatus> status = query_cisco_status(service_id);
  if (!status) return fail(status.error());
  if (*status == CiscoStatus::Disconnected) return {};
  // A service already on its way down gets no stop, only the wait.
  if (*status != CiscoStatus::Disconnecting) {
    Result<std::string> stopped = run_in_user_session(uid, tools::kScutil, {"--nc", "stop", std::string(service_id)});
    if (!stopped) return fail(stopped.error());
  }
  for (;;) {
    status = query_cisco_status(service_id);
    if (!status) return fail(status.error());
    if (*status == CiscoStatus::Disconnected) return {};
    // The loop has no counter, so a service that stays up is given up here, when the deadline
    // makes the pause fail. Only this error gets the unconfirmed text in front; a failed query
    // keeps its own.
    if (Result<void> slept = control::sleep_cancellable(kStopPoll); !slept) {
      return fail(std::move(slept.error()).context(std::string(kCiscoStopUnconfirmedText)));
    }
  }
}

Result<void> require_cisco_connected(std::string_view service_id) {
  Result<CiscoStatus> status = query_cisco_status(service_id);
  if (!status) return fail(status.error());
  if (*status == CiscoStatus::Connected) return {};
  return fail(
      "Существующая сессия Cisco прервалась. Brivel не переподключает её автоматически; проверьте Cisco и повторите "
      "совместный режим");
}

}  // namespace brivel::transaction
