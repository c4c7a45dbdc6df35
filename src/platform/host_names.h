#pragma once
// Names the Mac's hosts file answers. On a Mac the system resolver reads "/etc/hosts" itself; here a
// client that resolves a name on its own (libcurl) asks this first, so the simulated Mac's hosts file
// answers as the Mac's would, never the host's. Stateless; any thread.
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace brivel::platform {

inline constexpr std::string_view kHostsFile = "/etc/hosts";

// The first IPv4 address that hosts-file text gives `name` (compared without regard to ASCII case),
// or none.
std::optional<std::string> address_in_hosts_text(std::string_view hosts, std::string_view name);

// The address the Mac's hosts file gives `name`, or none: then the resolver decides.
Result<std::optional<std::string>> hosts_file_address(std::string_view name);

}  // namespace brivel::platform
