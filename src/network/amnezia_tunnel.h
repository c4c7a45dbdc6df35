#pragma once
// The AmneziaWG tunnel of AmneziaVPN, which the system only observes: whether its process runs, which
// utun interface carries both IPv4 half routes, and whether HTTPS to the public internet works
// through it. No state; any thread, bounded by the calling thread's operation context.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace brivel::network {

inline constexpr std::string_view kAmneziaProcessPath = "/AmneziaVPN.app/Contents/MacOS/amneziawg-go";
inline constexpr std::string_view kAmneziaTunnelMissing =
    "Не найден полный IPv4-маршрут Amnezia. Сначала включите AmneziaWG без раздельного туннелирования";
// A reserved example domain: a name lookup and HTTPS by name through the tunnel.
inline constexpr std::string_view kAmneziaCheckHost = "example.com";

struct AmneziaTunnel {
  bool running = false;
  std::optional<std::string> interface;  // only ever present when running

  bool operator==(const AmneziaTunnel&) const = default;
};

struct AmneziaDetection {
  AmneziaTunnel tunnel;
  std::string route_table;  // the "netstat -rn -f inet" text read on the way; empty when none was read
};

// Whether a line of "ps -axo comm" output is the tunnel's process.
bool is_amnezia_process_listing(std::string_view ps_output);
// The utun interface that carries both half routes of the table, if exactly one does.
std::optional<std::string> find_half_route_interface(std::string_view route_table);

Result<AmneziaDetection> detect_amnezia_tunnel();
Result<std::optional<std::string>> amnezia_interface();
// The interface, or kAmneziaTunnelMissing.
Result<std::string> require_amnezia_tunnel();

// One HTTPS HEAD request bound to `interface`; curl's own error text as the detail on failure.
Result<void> curl_through_interface(std::string_view interface, std::string_view url);
// The public resolver's route leaves through `interface`, and HTTPS by address and by name answer.
Result<void> check_amnezia_internet(std::string_view interface);
// Up to three checks 2 s apart within 60 s; the third failure is the result.
Result<void> verify_amnezia_tunnel(std::string_view interface);

}  // namespace brivel::network
