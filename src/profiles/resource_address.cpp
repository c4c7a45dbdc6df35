/*
 * Parses the addresses used to check that resources can be reached, written as a host with an
 * optional scheme and port. Each text is trimmed, split into scheme, host and port, completed with
 * the scheme's usual port and reduced to one canonical form. parse_resource_checks passes a single
 * set of these forms through all its calls, which is how different spellings of one address are
 * found to be duplicates.
 */
#include "profiles/resource_address.h"

#include <charconv>

#include <fmt/format.h>

#include "core/dns_name.h"
#include "core/text.h"

namespace brivel::profiles {
namespace {

constexpr std::string_view kSchemeSeparator = "://";

Error malformed(std::string_view text) {
  return Error::message(fmt::format(
      "Проверьте адрес «{}». Укажите сайт HTTPS, адрес SSH или TCP с портом. Используйте имя хоста без "
      "пути.",
      text));
}

// One or more decimal digits after an optional "+", 1 to 65535.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  // One sign is dropped, so "+22" gives 22; in "++22" the second sign fails the digit test.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  unsigned value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A number too large for unsigned ends here as an error. 65536 still fits, so the range test
  // below must come before the narrowing cast.
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  if (value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::string_view scheme_word(ResourceScheme scheme) {
  switch (scheme) {
    case ResourceScheme::Https: return "https";
    case ResourceScheme::Ssh: return "ssh";
    case ResourceScheme::Tcp: return "tcp";
  }
  return "https";
}

std::string ResourceAddress::canonical() const {
  return fmt::format("{}://{}:{}", scheme_word(scheme), host, port);
}

Result<ResourceAddress> parse_resource_address(std::string_view text, std::set<std::string>& seen) {
  std::string_view rest = text::trim(text);
  ResourceAddress address;
  if (std::size_t at = rest.find(kSchemeSeparator); at != std::string_view::npos) {
    std::string_view word = rest.substr(0, at);
    if (word == "https") {
      address.scheme = ResourceScheme::Https;
    } else if (word == "ssh") {
      address.scheme = ResourceScheme::Ssh;
    } else if (word == "tcp") {
      address.scheme = ResourceScheme::Tcp;
    } else {
      return fail(malformed(text));
    }
    rest.remove_prefix(at + kSchemeSeparator.size());
  }

  std::string_view host = rest;
  std::optional<std::uint16_t> port;
  // Everything after the first colon must be a port: "host:22:33" fails on "22:33", and "host:"
  // fails too instead of getting the default.
  if (std::size_t colon = rest.find(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port = parse_port(rest.substr(colon + 1));
    if (!port) return fail(malformed(text));
  }
  switch (address.scheme) {
    case ResourceScheme::Https: address.port = port.value_or(443); break;
    case ResourceScheme::Ssh: address.port = port.value_or(22); break;
    case ResourceScheme::Tcp:
      if (!port) return fail(malformed(text));
      address.port = *port;
      break;
  }
  if (!is_dns_name(host)) return fail(malformed(text));
  address.host = text::ascii_lower(host);

  if (!seen.insert(address.canonical()).second) {
    return fail(fmt::format("Адрес для проверки указан дважды: {}", text));
  }
  return address;
}

Result<std::vector<ResourceAddress>> parse_resource_checks(const std::vector<std::string>& texts) {
  // The count is checked before parsing, so a list that is too long gets this message even if its
  // addresses are malformed. An empty list passes and gives an empty result.
  if (texts.size() > kMaxResourceChecks) return fail("Для проверки доступности можно указать до 8 адресов");
  std::set<std::string> seen;
  std::vector<ResourceAddress> addresses;
  addresses.reserve(texts.size());
  for (const std::string& text : texts) {
    Result<ResourceAddress> address = parse_resource_address(text, seen);
    // The first bad address ends the parsing; no partial list is returned.
    if (!address) return fail(std::move(address.error()));
    addresses.push_back(std::move(*address));
  }
  return addresses;
}

}  // namespace brivel::profiles
