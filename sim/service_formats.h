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

}  // namespace brivel::sim::formats
