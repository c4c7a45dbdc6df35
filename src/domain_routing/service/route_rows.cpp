/*
 * Turns route table rows into IPv4 networks and strikes the addresses they cover from a set.
 * parse_ipv4_routes walks the rows and hands each destination to parse_route_destination, which
 * reads its numbers through read_number. The set is changed in place, row by row, so after an
 * error the addresses struck by earlier rows stay gone.
 */
#include "domain_routing/service/route_rows.h"

#include <charconv>
#include <vector>

#include <fmt/core.h>

#include "control/tool_runner.h"
#include "domain_routing/engine/engine_config.h"
#include "network/text_lines.h"
#include "platform/tools.h"

namespace brivel::domain_routing::service {
namespace {

// A decimal number up to `max`; digits only.
Result<std::uint32_t> read_number(std::string_view text, std::uint32_t max, std::string_view what) {
  std::uint32_t value = 0;
  bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
  if (digits) {
    // A value too large for 32 bits comes back as an error code, so 4294967296 is refused and does
    // not wrap to 0.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    digits = ec == std::errc() && end == text.data() + text.size() && value <= max;
  }
  if (!digits) return fail(fmt::format("{} «{}» не является числом от 0 до {}", what, text, max));
  return value;
}

}  // namespace

Result<Ipv4Network> parse_route_destination(std::string_view destination) {
  const std::size_t slash = destination.find('/');
  std::string_view address_part = destination.substr(0, slash);
  std::vector<std::string_view> pieces;
  // At least one piece is always stored, even for empty text. Empty pieces, as in "10..1" or
  // "10.", are kept so that read_number refuses them below.
  for (;;) {
    const std::size_t dot = address_part.find('.');
    pieces.push_back(address_part.substr(0, dot));
    if (dot == std::string_view::npos) break;
    address_part.remove_prefix(dot + 1);
  }
  if (pieces.size() > 4) return fail("Неизвестный IPv4-маршрут");
  std::uint32_t address = 0;
  // Octets that are not written count as 0: "198.19" becomes 198, 19, 0, 0.
  for (std::size_t i = 0; i < 4; ++i) {
    std::uint32_t octet = 0;
    if (i < pieces.size()) {
      Result<std::uint32_t> number = read_number(pieces[i], 255, "Октет");
      if (!number) return fail(number.error());
      octet = *number;
    }
    address = (address << 8) | octet;
  }
  // Without a written prefix the number of octets decides: "169.254" has two and gives 16. A bare
  // trailing slash, as in "10.9/", keeps this value too.
  int prefix = static_cast<int>(8 * pieces.size());
  if (slash != std::string_view::npos && slash + 1 < destination.size()) {
    // The wide limit lets 33 through to the check below, which has its own message for a prefix
    // that is a number but too long.
    Result<std::uint32_t> number = read_number(destination.substr(slash + 1), UINT32_MAX, "Префикс");
    if (!number) return fail(number.error());
    if (*number > 32) return fail("Некорректный префикс IPv4");
    prefix = static_cast<int>(*number);
  }
  // Prefix 0 needs its own case, since shifting a 32-bit value by 32 is undefined. For 16 the mask
  // is 0xFFFF0000. The address is masked as well because contains() compares against it directly.
  const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  return Ipv4Network{address & mask, mask, prefix};
}

Result<void> parse_ipv4_routes(std::set<settings::Ipv4Address>& addresses, std::string_view table,
                               std::optional<std::string_view> ignored_interface) {
  const std::vector<std::string_view> lines = network::text_lines(table);
  auto line = lines.begin();
  while (line != lines.end() &&
         !(line->size() > 10 && line->starts_with("Destination") && line->find("Netif") != std::string_view::npos)) {
    ++line;
  }
  if (line == lines.end()) return fail("Не удалось проверить IPv4-маршруты");
  for (++line; line != lines.end(); ++line) {
    const std::vector<std::string_view> fields = network::split_words(*line);
    // The netif column is read as fields[3], so shorter rows have to be dropped first.
    if (fields.size() < 4) continue;
    const std::string_view destination = fields[0];
    const std::string_view flags = fields[2];
    const std::string_view netif = fields[3];
    if ((ignored_interface && netif == *ignored_interface) || netif == engine::kTunInterface) continue;
    if (destination == "default") {
      // A VPN that takes the whole default route without interface scope claims every address.
      if (netif.starts_with("utun") && flags.find('I') == std::string_view::npos) addresses.clear();
      // Other default routes claim nothing. The word "default" must not reach
      // parse_route_destination, which would refuse it as an octet and end the whole read.
      continue;
    }
    if (destination == "Destination") continue;
    Result<Ipv4Network> network = parse_route_destination(destination);
    if (!network) return fail(network.error());
    std::erase_if(addresses, [&](settings::Ipv4Address ip) { return network->contains(ip); });
  }
  return {};
}

Result<std::string> read_ipv4_route_table() {
  return control::run_tool_text(tools::kNetstat, {"-rn", "-f", "inet"});
}

}  // namespace brivel::domain_routing::service
