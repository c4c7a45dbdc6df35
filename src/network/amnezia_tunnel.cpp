/*
 * Finds a running AmneziaWG tunnel from the outside and tests whether it carries traffic, by
 * running system tools and reading their output. Detection asks ps first and reads the routing
 * table only when the process is there; a tunnel counts as full when both IPv4 half routes sit on
 * the same utun interface. The internet check compares the public resolver's route with that
 * interface, then sends HTTPS requests bound to it, and verification repeats the check. Tool
 * failures are passed up as errors, while an absent tunnel is a normal result until
 * require_amnezia_tunnel() turns it into one.
 */
#include "network/amnezia_tunnel.h"

#include <fmt/core.h>

#include "control/operation_context.h"
#include "control/tool_runner.h"
#include "network/network_state.h"
#include "network/route.h"
#include "network/text_lines.h"
#include "platform/tools.h"

namespace brivel::network {
namespace {

enum class Half { Low, High };

// The two /1 networks together cover all of IPv4 and win over the default route because they are
// more specific. Both the shortened and the full spelling are accepted; other destinations give
// nullopt.
std::optional<Half> half_of(std::string_view destination) {
  if (destination == "0/1" || destination == "0.0.0.0/1") return Half::Low;
  if (destination == "128.0/1" || destination == "128.0.0.0/1") return Half::High;
  return std::nullopt;
}

// The route must be up (U) and must not be interface-scoped (I), blackhole (B) or reject (R). The
// match is case-sensitive: "UGSc" passes, "UGScI" does not.
bool usable_half_flags(std::string_view flags) {
  return flags.find('U') != std::string_view::npos && flags.find_first_of("IBR") == std::string_view::npos;
}

std::string https_url(std::string_view host) { return fmt::format("https://{}/", host); }

}  // namespace

bool is_amnezia_process_listing(std::string_view ps_output) {
  for (std::string_view line : text_lines(ps_output)) {
    if (line.find(kAmneziaProcessPath) != std::string_view::npos) return true;
  }
  return false;
}

// Collects one usable row per half and compares their interfaces. With 0/1 and 128.0/1 both on
// utun4 it returns "utun4"; with utun4 and utun5, or with one half missing, it returns nullopt.
std::optional<std::string> find_half_route_interface(std::string_view route_table) {
  std::optional<std::string> low;
  std::optional<std::string> high;
  for (std::string_view line : text_lines(route_table)) {
    const std::vector<std::string_view> words = split_words(line);
    if (words.empty()) continue;
    const std::optional<Half> half = half_of(words[0]);
    if (!half) continue;
    // A half route too short to name its interface rejects the whole table, since skipping it
    // could hide a conflicting row.
    if (words.size() < 4) return std::nullopt;
    // Must come before the duplicate test below: a scoped or rejected row for the same half would
    // otherwise make a good table look ambiguous.
    if (!usable_half_flags(words[2])) continue;
    std::optional<std::string>& slot = *half == Half::Low ? low : high;
    // A second usable row for one half, or a half on a physical interface, makes the table ambiguous.
    if (!words[3].starts_with("utun") || slot) return std::nullopt;
    slot = std::string(words[3]);
  }
  if (low && high && *low == *high) return low;
  return std::nullopt;
}

Result<AmneziaDetection> detect_amnezia_tunnel() {
  Result<std::string> processes = control::run_tool_text(tools::kPs, {"-axo", "comm"});
  if (!processes) return fail(processes.error());
  AmneziaDetection detection;
  // Returns the default value, not running and with an empty table, so netstat is not run without
  // the process.
  if (!is_amnezia_process_listing(*processes)) return detection;
  detection.tunnel.running = true;
  Result<std::string> table = control::run_tool_text(tools::kNetstat, {"-rn", "-f", "inet"});
  if (!table) return fail(table.error());
  detection.route_table = std::move(*table);
  detection.tunnel.interface = find_half_route_interface(detection.route_table);
  return detection;
}

Result<std::optional<std::string>> amnezia_interface() {
  Result<AmneziaDetection> detection = detect_amnezia_tunnel();
  if (!detection) return fail(detection.error());
  return std::move(detection->tunnel.interface);
}

Result<std::string> require_amnezia_tunnel() {
  Result<std::optional<std::string>> interface = amnezia_interface();
  if (!interface) return fail(interface.error());
  if (!*interface) return fail(std::string(kAmneziaTunnelMissing));
  return std::move(**interface);
}

// -q has to be the first argument for curl to ignore its config file, and --noproxy "*" keeps
// proxy settings from taking the request elsewhere. --fail turns HTTP errors into a failing exit
// status. curl's own 8 s limit ends before the runner's 9 s, so a slow request normally ends with
// curl's error text.
Result<void> curl_through_interface(std::string_view interface, std::string_view url) {
  const std::vector<std::string> args{"-q",       "-4",         "--noproxy",         "*",     "--interface",
                                      std::string(interface),   "--proto",           "=https",
                                      "--connect-timeout",      "5",                 "--max-time",
                                      "8",        "--fail",     "--silent",          "--show-error",
                                      "--head",   "--output",   "/dev/null",         std::string(url)};
  Result<control::ToolOutput> output = control::run_tool(tools::kCurl, args, std::chrono::seconds(9));
  if (!output) return fail(output.error());
  Result<std::string> text = control::tool_output_text(tools::kCurl, *output);
  if (!text) return fail(text.error());
  return {};
}

Result<void> check_amnezia_internet(std::string_view interface) {
  Result<RouteInfo> route = route_get(kPublicResolverAddress);
  if (!route) return fail(route.error());
  // Compared before any request, because curl is bound to the interface and could succeed even if
  // ordinary traffic leaves by another one.
  if (route->interface != interface) return fail("Публичный IPv4-маршрут не ведёт через Amnezia");
  // By address first, so a failure here points to the connection and a failure only in the second
  // request points to DNS or HTTPS by name.
  if (Result<void> by_address = curl_through_interface(interface, https_url(kPublicResolverAddress)); !by_address) {
    return fail(by_address.error().context("HTTPS по IP через Amnezia не отвечает"));
  }
  if (Result<void> by_name = curl_through_interface(interface, https_url(kAmneziaCheckHost)); !by_name) {
    return fail(by_name.error().context("Публичный DNS или HTTPS по имени через Amnezia не отвечает"));
  }
  return {};
}

Result<void> verify_amnezia_tunnel(std::string_view interface) {
  constexpr int kAttempts = 3;
  // Holds the 60 s limit for the rest of this function, covering all attempts and the pauses
  // between them.
  control::OperationContextGuard narrowed =
      control::enter_operation_context(control::nested_operation_context(std::chrono::seconds(60)));
  // Lets an operation that is already cancelled end before a tool is started.
  if (Result<void> checked = control::check_operation(); !checked) return checked;
  for (int attempt = 1;; ++attempt) {
    Result<void> result = check_amnezia_internet(interface);
    // The last attempt returns its own error without another pause, so three failures include two
    // pauses, 4 s in all.
    if (result || attempt == kAttempts) return result;
    if (Result<void> paused = control::sleep_cancellable(std::chrono::seconds(2)); !paused) return paused;
    if (Result<void> checked = control::check_operation(); !checked) return checked;
  }
}

}  // namespace brivel::network
