#pragma once
// What the macOS programs of applications and services print: curl's error lines, ifconfig,
// launchctl print, drweb-ctl's settings and the AmneziaWG control socket's UAPI reply. Pure
// functions, byte for byte.
#include <string>
#include <string_view>
#include <vector>

#include "sim/world.h"

namespace brivel::sim::formats {

// curl's error line for `code` ("curl: (6) Could not resolve host: example.com"); `host` and
// `port` fill the texts that name them, `max_time_ms` the time-out.
std::string curl_error(int code, std::string_view host, int port, long long max_time_ms);

// launchctl print system/LABEL of a loaded job, in launchctl's layout (tab indents).
std::string launchctl_print(const LaunchdJob& job);
// launchctl print of a job the domain does not have (exit 113).
std::string launchctl_print_not_found(std::string_view label);
// "Bootstrap failed: 5: Input/output error", after a line "PLIST: why" when a detail is given.
std::string bootstrap_failed(int code, std::string_view plist = "", std::string_view why = "");
inline constexpr std::string_view kBootoutNotFound = "Boot-out failed: 113: Could not find specified service\n";
inline constexpr std::string_view kBootoutNotPermitted = "Boot-out failed: 1: Operation not permitted\n";
// enable or disable of a system job by a user who is not root.
inline constexpr std::string_view kNotPrivilegedForOverrides = "Not privileged to set domain overrides.\n";
inline constexpr std::string_view kBootoutTimedOut = "Boot-out failed: 60: Operation timed out\n";

// open's errors for an application it cannot find.
std::string open_no_app_named(std::string_view name);
std::string open_no_app_with_id(std::string_view bundle_id);

// ifconfig IF of a utun: the flags line and its inet line. The inet line ends in a blank, as
// ifconfig prints each field followed by one.
std::string ifconfig_utun(const NetworkInterface& interface);

// drweb-ctl cfshow SETTING of a list: one "SETTING = value" line per value ("SETTING = " when empty).
std::string drweb_cfshow(std::string_view setting, const std::vector<std::string>& values);

// The AmneziaWG control socket's reply to "get=1": the interface's keys, then each peer's, then
// "errno=0" and the empty line that ends a UAPI reply.
std::string uapi_get(const std::vector<AmneziaPeer>& peers);
// Replies to a request other than get=1, and when the tunnel cannot read its state (the
// userspace tunnel's negated errno values).
inline constexpr std::string_view kUapiInvalid = "errno=-22\n\n";
inline constexpr std::string_view kUapiIoError = "errno=-5\n\n";

}  // namespace brivel::sim::formats
