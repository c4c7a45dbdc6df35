/*
 * Runs the system's DNS tools through the tool runner and turns their text into IPv4 strings. Both
 * output readers share one length-checked parser, but only the dig path drops unspecified,
 * loopback and multicast addresses. That path then sorts and removes repeats, while the dscache
 * reader keeps the order and repeats of its input.
 */
#include "network/dns_lookup.h"

#include <algorithm>

#include <fmt/core.h>

#include "control/tool_runner.h"
#include "core/dns_name.h"
#include "network/ipv4.h"
#include "network/text_lines.h"
#include "platform/tools.h"

namespace brivel::network {
namespace {

constexpr std::size_t kMaxIpv4Bytes = 15;
constexpr std::string_view kDscacheAddressPrefix = "ip_address: ";

std::optional<Ipv4Address> parse_short_ipv4(std::string_view text) {
  if (text.size() > kMaxIpv4Bytes) return std::nullopt;
  return parse_ipv4(text);
}

}  // namespace

std::optional<std::string> usable_dig_ipv4(std::string_view line) {
  std::optional<Ipv4Address> address = parse_short_ipv4(trim_white(line));
  if (!address) return std::nullopt;
  const std::uint8_t first = address->octet(0);
  if (address->value == 0 || first == 127 || (first >= 224 && first <= 239)) return std::nullopt;
  return address->to_string();
}

Result<std::vector<std::string>> resolve_with_dig(std::string_view name, std::string_view server, std::uint16_t port) {
  const std::string failed = fmt::format("Не удалось разрешить {} через DNS {}:{}", name, server, port);
  if (!is_dns_name(name)) return fail(Error::message("имя не является DNS-именем").context(failed));
  Result<std::string> output = control::run_tool_text(
      tools::kDig, {fmt::format("@{}", server), "-p", std::to_string(port), std::string(name), "A", "+time=2",
                    "+tries=2", "+short"});
  if (!output) return fail(std::move(output.error()).context(failed));

  std::vector<std::string> addresses;
  for (std::string_view line : text_lines(*output)) {
    // Lines that are not addresses, such as an alias name in the answer, are skipped and do not
    // fail the lookup.
    if (std::optional<std::string> address = usable_dig_ipv4(line)) addresses.push_back(std::move(*address));
  }
  std::sort(addresses.begin(), addresses.end());
  addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
  if (addresses.empty()) return fail(fmt::format("DNS {}:{} не вернул IPv4 для {}", server, port, name));
  return addresses;
}

std::vector<std::string> dscache_ipv4_addresses(std::string_view output) {
  std::vector<std::string> addresses;
  for (std::string_view line : text_lines(output)) {
    // The prefix must open the line, so "ipv6_address: " lines and indented ones are passed over.
    if (line.size() < 12 || !line.starts_with(kDscacheAddressPrefix)) continue;
    if (std::optional<Ipv4Address> address = parse_short_ipv4(trim_white(line.substr(kDscacheAddressPrefix.size())))) {
      addresses.push_back(address->to_string());
    }
  }
  return addresses;
}

Result<void> flush_dns_cache() {
  if (Result<std::string> flushed = control::run_tool_text(tools::kDscacheutil, {"-flushcache"}); !flushed) {
    return fail(flushed.error());
  }
  if (Result<std::string> signalled = control::run_tool_text(tools::kKillall, {"-HUP", "mDNSResponder"}); !signalled) {
    return fail(signalled.error());
  }
  return {};
}

}  // namespace brivel::network
