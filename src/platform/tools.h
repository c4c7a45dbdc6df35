#pragma once
// The macOS programs the system runs, by their fixed paths. The tool runner maps each path into the
// simulated Mac on Linux; messages keep these paths.
#include <string_view>

namespace brivel::tools {

inline constexpr std::string_view kRoute = "/sbin/route";
inline constexpr std::string_view kNetstat = "/usr/sbin/netstat";
inline constexpr std::string_view kScutil = "/usr/sbin/scutil";
inline constexpr std::string_view kPs = "/bin/ps";
inline constexpr std::string_view kDig = "/usr/bin/dig";
inline constexpr std::string_view kDscacheutil = "/usr/bin/dscacheutil";
inline constexpr std::string_view kKillall = "/usr/bin/killall";
inline constexpr std::string_view kPfctl = "/sbin/pfctl";
inline constexpr std::string_view kDiff3 = "/usr/bin/diff3";
inline constexpr std::string_view kLaunchctl = "/bin/launchctl";
inline constexpr std::string_view kSudo = "/usr/bin/sudo";
inline constexpr std::string_view kCurl = "/usr/bin/curl";
inline constexpr std::string_view kOpen = "/usr/bin/open";
inline constexpr std::string_view kDrwebCtl = "/usr/local/bin/drweb-ctl";

}  // namespace brivel::tools
