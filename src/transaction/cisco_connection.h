#pragma once
// Acting on the Cisco connection from the root side, through "scutil --nc" only: its state, stopping
// it (bounded by 5 s), the check that a joined session is still up, and running a program as the
// logged-in user. Changes no journal. Runs on the calling thread under its operation context.
#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "network/cisco_service.h"

namespace brivel::transaction {

inline constexpr std::string_view kCiscoStopUnconfirmedText = "Отключение AnyConnect не подтверждено за 5 секунд";

// "launchctl asuser {uid} sudo -u #{uid} {program} {args...}": the program in the user's
// bootstrap context with the user's rights. Its standard output.
Result<std::string> run_in_user_session(uid_t uid, std::string_view program, const std::vector<std::string>& args);

Result<network::CiscoStatus> query_cisco_status(std::string_view service_id);

// Success once the service is disconnected or not listed at all.
Result<void> stop_anyconnect(uid_t uid, std::string_view service_id);

Result<void> require_cisco_connected(std::string_view service_id);

}  // namespace brivel::transaction
