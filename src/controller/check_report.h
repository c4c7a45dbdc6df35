#pragma once
// The words a network check becomes: the one-line state of the connections, the journal report of a
// check, and whether a joint Cisco and Amnezia session is fully up. Pure functions (the report is
// stamped with the wall clock); any thread.
#include <string>
#include <variant>

#include "network/vpn_clients/network_diagnostics.h"
#include "settings/model/operation_report.h"

namespace brivel::controller {

// A check's result: the diagnostics, or the error text of a check that could not run.
using CheckReport = std::variant<network::NetworkDiagnostics, std::string>;

std::string tray_status_line(const network::NetworkDiagnostics& report);
bool joint_mode_ready(const network::NetworkDiagnostics& report);
settings::OperationReport connection_check_report(const CheckReport& result);

}  // namespace brivel::controller
