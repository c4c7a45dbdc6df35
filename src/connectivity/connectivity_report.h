#pragma once
// Connectivity results written into operation reports: the line added after a power change or a
// similar operation, and the whole report of the connection check the user asks for. Pure; any thread.
#include <optional>

#include "connectivity/connectivity_advice.h"
#include "settings/model/operation_report.h"

namespace brivel::connectivity {

void append_connectivity_to_report(const ConnectivityResult& result, settings::OperationReport& report,
                                   const std::optional<Advice>& advice);

void write_connectivity_report(const ConnectivityResult& result, settings::OperationReport& report,
                               const std::optional<Advice>& advice);

}  // namespace brivel::connectivity
