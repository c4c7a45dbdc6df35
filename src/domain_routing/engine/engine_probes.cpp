/*
 * Asks the engine's DNS listeners through dig and judges the printed answers. Output is cut into
 * lines, lines that are not IPv4 addresses are dropped, and the rest are tested for the fake range
 * or for being public. The direct check and the server lookup both use the health port, while the
 * readers take output or a route that the caller has already obtained.
 */
#include "domain_routing/engine/engine_probes.h"

#include <fmt/core.h>

#include "control/tool_runner.h"
#include "domain_routing/engine/engine_config.h"
#include "domain_routing/routing_settings.h"
#include "network/dns_lookup.h"
#include "network/ipv4.h"
#include "network/text_lines.h"
#include "platform/tools.h"

namespace brivel::domain_routing::engine {
namespace {

constexpr std::size_t kLongestAddressLine = 15;

// Every line of the output that reads in full as a dotted IPv4 address.
std::vector<network::Ipv4Address> address_lines(std::string_view output) {
  std::vector<network::Ipv4Address> addresses;
  for (std::string_view line : network::text_lines(output)) {
    if (line.size() > kLongestAddressLine) continue;
    if (std::optional<network::Ipv4Address> address = network::parse_ipv4(line)) addresses.push_back(*address);
  }
  return addresses;
}

bool in_prefix(network::Ipv4Address address, std::uint32_t network, int length) {
  const std::uint32_t mask = length == 0 ? 0 : ~std::uint32_t{0} << (32 - length);
  return (address.value & mask) == network;
}

// 0xC613 is 198.19, so a fake answer from the engine can't pass as proof that direct DNS works.
bool is_public(network::Ipv4Address address) {
  static constexpr struct {
    std::uint32_t network;
    int length;
  } kNotPublic[] = {{0x00000000, 32}, {0x0A000000, 8},  {0x7F000000, 8},  {0xAC100000, 12}, {0xC0A80000, 16},
                    {0xA9FE0000, 16}, {0xC6130000, 16}, {0xE0000000, 4},  {0xFFFFFFFF, 32}};
  for (const auto& range : kNotPublic) {
    if (in_prefix(address, range.network, range.length)) return false;
  }
  return true;
}

}  // namespace

bool dig_answer_has_virtual_ip(const Result<std::string>& dig_output) {
  if (!dig_output) return false;
  // One matching line is enough, since dig's short output can print alias names before the
  // addresses.
  for (network::Ipv4Address address : address_lines(*dig_output)) {
    if (address.octet(0) == 198 && address.octet(1) == 19) return true;
  }
  return false;
}

bool has_public_ipv4_line(std::string_view output) {
  for (network::Ipv4Address address : address_lines(output)) {
    if (is_public(address)) return true;
  }
  return false;
}

bool route_via_engine_tun(const Result<network::RouteInfo>& route) { return route && route->interface == kTunInterface; }

Result<void> check_direct_dns() {
  Result<control::ToolOutput> ran =
      control::run_tool(tools::kDig,
                        {"@127.0.0.1", "-p", std::to_string(kHealthDnsPort), std::string(kDirectDnsProbeName), "A",
                         "+short", "+time=2", "+tries=1"},
                        control::kDefaultToolLimit);
  if (!ran) return fail(ran.error());
  Result<std::string> output = control::tool_output_text(tools::kDig, *ran);
  if (!output) return fail(output.error());
  // A dig run that succeeds can still print nothing, or only private or fake addresses; those
  // cases fail here.
  if (!has_public_ipv4_line(*output)) return fail("Прямой DNS не подтвердил реальный адрес; доменные правила сохранены");
  return {};
}

Result<std::vector<std::string>> resolve_cisco_server(std::string_view host) {
  Result<std::vector<std::string>> addresses =
      network::resolve_with_dig(host, kListenAddress, static_cast<std::uint16_t>(kHealthDnsPort));
  if (!addresses) {
    return fail(std::move(addresses.error())
                    .context(fmt::format("Не удалось разрешить имя сервера Cisco {} через прямой DNS Brivel", host)));
  }
  return addresses;
}

}  // namespace brivel::domain_routing::engine
