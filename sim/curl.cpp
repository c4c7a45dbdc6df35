// /usr/bin/curl of the simulated Mac: the forms the product runs (a HEAD request whose body goes to
// /dev/null), answered from World::curl_rules. It never opens a socket.
#include <algorithm>
#include <charconv>
#include <optional>

#include <fmt/core.h>

#include "sim/routes.h"
#include "sim/service_formats.h"
#include "sim/service_programs.h"

namespace brivel::sim {
namespace {

// Works from words to a Reply: parse_curl gives either a complete CurlCall or nothing, and nothing
// ends the run with the usage text and exit code 64. Otherwise curl splits the URL for the error
// text and picks one outcome in a fixed order: a missing interface, then the first matching rule,
// then a default for a host the world has no rule for. The outcome is an exit code, an error text
// and a delay. The world is only read, so the same call on the same world gives the same reply.
constexpr std::string_view kCurlUsage =
    "usage: curl [-q] [-4] [--noproxy H] [--head] [--silent] [--show-error] [--fail] [--proto P] "
    "[--connect-timeout S] [--max-time S] [--interface IF] [--resolve H:P:A] --output /dev/null URL "
    "(only these options are simulated)\n";

struct CurlCall {
  std::string url;
  std::string interface;
  std::string resolve;
  long long max_time_ms = 0;  // 0: no limit
  bool silent = false;
  bool show_error = false;
};

// Takes whole seconds from 0 to 86400. The parse must use up the entire text, so "4" gives 4000
// while "4.5", "4s" and "" give no value. The range check comes before the multiplication, which
// therefore can't overflow.
std::optional<long long> seconds_as_ms(std::string_view text) {
  long long seconds = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (error != std::errc() || end != text.data() + text.size() || seconds < 0 || seconds > 86'400) return std::nullopt;
  return seconds * 1000;
}

std::optional<CurlCall> parse_curl(const std::vector<std::string>& args) {
  CurlCall call;
  bool to_null = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (word == "-q" || word == "-4" || word == "--head" || word == "--fail") continue;
    if (word == "--silent") {
      call.silent = true;
      continue;
    }
    if (word == "--show-error") {
      call.show_error = true;
      continue;
    }
    // From here on a word with a dash is taken to own the word after it, even if that one starts
    // with a dash too. Flags without a value must therefore be handled above, or they would
    // swallow the next word.
    if (word.starts_with("-")) {
      if (i + 1 == args.size()) return std::nullopt;
      const std::string& value = args[++i];
      if (word == "--output") {
        // The simulated Mac writes no file of the host's.
        if (value != "/dev/null") return std::nullopt;
        to_null = true;
      } else if (word == "--max-time") {
        std::optional<long long> ms = seconds_as_ms(value);
        if (!ms) return std::nullopt;
        call.max_time_ms = *ms;
      } else if (word == "--connect-timeout") {
        // Checked but not kept: only --max-time can change the outcome.
        if (!seconds_as_ms(value)) return std::nullopt;
      } else if (word == "--interface") {
        call.interface = value;
      } else if (word == "--resolve") {
        call.resolve = value;
      } else if (word != "--noproxy" && word != "--proto") {
        return std::nullopt;
      }
      continue;
    }
    if (!call.url.empty()) return std::nullopt;
    call.url = word;
  }
  if (call.url.empty() || !to_null) return std::nullopt;
  return call;
}

// "https://host:port/path" -> host and port.
std::pair<std::string, int> host_and_port(std::string_view url) {
  int port = url.starts_with("http://") ? 80 : 443;
  if (std::size_t scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  url = url.substr(0, url.find_first_of("/?#"));
  if (std::size_t colon = url.rfind(':'); colon != std::string_view::npos) {
    int given = 0;
    std::string_view digits = url.substr(colon + 1);
    // Text after the colon that doesn't start with a number leaves the scheme's default port.
    if (std::from_chars(digits.data(), digits.data() + digits.size(), given).ec == std::errc()) port = given;
    url = url.substr(0, colon);
  }
  return {std::string(url), port};
}

bool interface_exists(const World& world, std::string_view name) {
  // An interface that only a route mentions counts as existing too.
  return std::any_of(world.interfaces.begin(), world.interfaces.end(), [&](const auto& i) { return i.name == name; }) ||
         std::any_of(world.routes.begin(), world.routes.end(), [&](const Route& r) { return r.interface == name; });
}

}  // namespace

Reply curl(World& world, const std::vector<std::string>& args) {
  std::optional<CurlCall> call = parse_curl(args);
  if (!call) return Reply{"", std::string(kCurlUsage), 64, std::nullopt};
  const auto [host, port] = host_and_port(call->url);
  int code = 0;
  std::string err;
  long long delay_ms = 0;
  // The URL must match exactly, while an empty interface or resolve in a rule matches any call.
  // The first match wins, so specific rules belong before general ones.
  auto rule = std::find_if(world.curl_rules.begin(), world.curl_rules.end(), [&](const CurlRule& r) {
    return r.url == call->url && (r.interface.empty() || r.interface == call->interface) &&
           (r.resolve.empty() || r.resolve == call->resolve);
  });
  // Tested before the rule, so that no rule answers through an interface the world doesn't have.
  if (!call->interface.empty() && !interface_exists(world, call->interface)) {
    code = 45;
    err = formats::curl_error(45, call->interface, port, call->max_time_ms);
  } else if (rule != world.curl_rules.end()) {
    code = rule->code;
    err = rule->err.empty() ? formats::curl_error(code, host, port, call->max_time_ms) : rule->err;
    delay_ms = rule->delay_ms;
    // With --max-time 4, a rule that delays 6000 ms ends with code 28 after 4000 ms, whatever code
    // it held. A delay equal to the limit still counts as in time.
    if (call->max_time_ms > 0 && delay_ms > call->max_time_ms) {
      code = 28;
      delay_ms = call->max_time_ms;
      err = formats::curl_error(28, host, port, call->max_time_ms);
    }
  } else {
    // No server in the world: a name that nothing resolves, or an address that refuses.
    const bool resolved = parse_address(host).has_value() || call->resolve.starts_with(host + ":");
    // A literal address, or a --resolve value that begins with this host and a colon, needs no
    // lookup and gives 7; any other name gives 6.
    code = resolved ? 7 : 6;
    err = formats::curl_error(code, host, port, call->max_time_ms);
  }
  Reply reply{"", code == 0 || (call->silent && !call->show_error) ? "" : err, code, std::nullopt};
  reply.delay = std::chrono::milliseconds(delay_ms);
  return reply;
}

}  // namespace brivel::sim
