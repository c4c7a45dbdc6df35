#pragma once
// The command line's reports: network diagnostics with the corporate resources, the routing
// service's status, and the engine configuration it would build now. Each returns the whole text to
// print (pretty JSON and a line break) and changes nothing on the system. Main thread.
#include <string>

#include "core/error.h"

namespace brivel::app {

Result<std::string> diagnose_report();
std::string routing_status_report();
Result<std::string> routing_preview_report();

}  // namespace brivel::app
