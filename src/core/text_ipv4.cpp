/*
 * Converts between dotted-quad text and four address bytes. Parsing is one left-to-right pass that
 * stops at the first departure from the strict form; formatting writes no leading zeros, so its
 * output parses back to the same bytes.
 */
#include "core/text.h"

namespace brivel::text {

std::optional<std::array<std::uint8_t, 4>> parse_ipv4(std::string_view text) {
  std::array<std::uint8_t, 4> address{};
  std::size_t i = 0;
  for (std::size_t octet = 0; octet < 4; ++octet) {
    if (octet > 0) {
      if (i >= text.size() || text[i] != '.') return std::nullopt;
      ++i;
    }
    const std::size_t start = i;
    unsigned value = 0;
    // Takes up to four digits, one more than allowed, so "0001" is seen as too long while value
    // stays at most 9999.
    while (i < text.size() && i - start < 4 && text[i] >= '0' && text[i] <= '9') {
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
      ++i;
    }
    const std::size_t digits = i - start;
    if (digits == 0 || digits > 3 || value > 255 || (digits > 1 && text[start] == '0')) return std::nullopt;
    address[octet] = static_cast<std::uint8_t>(value);
  }
  if (i != text.size()) return std::nullopt;
  return address;
}

std::string format_ipv4(const std::array<std::uint8_t, 4>& address) {
  return std::to_string(address[0]) + "." + std::to_string(address[1]) + "." + std::to_string(address[2]) + "." +
         std::to_string(address[3]);
}

}  // namespace brivel::text
