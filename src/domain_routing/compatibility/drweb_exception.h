#pragma once
// Compatibility with Dr.Web's firewall: while the engine modes run, the routing service keeps an
// exception for its copy of the engine in the firewall's whitelist, and removes it again only when
// the marker file "drweb-rule.json" says the service added it itself, so an exception the user or an
// administrator made is never taken away. The control tool is used only when it is a root-owned
// regular file that neither group nor others may write.
// Runs on the routing daemon's evaluation thread or in the helper's power-off and removal modes under
// their operation lock; the marker makes the two cooperate across processes.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace brivel::domain_routing::compatibility {

inline constexpr std::string_view kDrwebSetting = "MacFirewall.Whitelist";
inline constexpr std::string_view kDrwebMarkerFile = "drweb-rule.json";
inline constexpr std::chrono::seconds kDrwebConfirmWait{4};
inline constexpr std::chrono::milliseconds kDrwebConfirmPoll{200};

// {"/Library/Application Support/Brivel Routing/sing-box", *, *}
std::string drweb_exception_value();

// None when Dr.Web is not installed (the tool missing, or any failure to read its facts, a looping
// link among them); the tool's canonical macOS path; or an error (an unsafe tool).
Result<std::optional<std::filesystem::path>> find_drweb_ctl();

// Whether the display output holds a line "MacFirewall.Whitelist = " whose trimmed rest is exactly
// the exception.
bool drweb_exception_present(std::string_view display_output);

// Polls the display every 200 ms for up to 4 s until the exception's presence is `wanted`.
Result<void> wait_drweb_exception(const std::filesystem::path& tool, bool wanted);

Result<void> add_drweb_exception();
Result<void> remove_drweb_exception();

}  // namespace brivel::domain_routing::compatibility
