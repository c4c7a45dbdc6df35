/*
 * Converts names to the ASCII form that the routing rules compare and tests their shape.
 * parse_rule_domain adds the limits for user input on top of strict_ascii_name, while
 * is_strictly_under compares bytes and expects both names converted already.
 */
#include "domain_routing/rule_domain.h"

#include <optional>

#include "core/dns_name.h"
#include "core/text.h"

namespace brivel::domain_routing {
namespace {

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

Result<std::string> strict_ascii_name(std::string_view text) {
  if (text.ends_with('.')) text.remove_suffix(1);
  std::optional<std::string> ascii = text::domain_to_ascii(text);
  if (!ascii) return fail(std::string(kDomainMessage));
  return std::move(*ascii);
}

Result<std::string> parse_rule_domain(std::string_view text, bool single_label) {
  Result<std::string> ascii = strict_ascii_name(text);
  if (!ascii || ascii->empty() || ascii->size() > kMaxZoneBytes) return fail(std::string(kDomainMessage));
  // A last label without a letter is a dotted number, not a name.
  const std::string_view last = std::string_view(*ascii).substr(ascii->rfind('.') + 1);
  bool has_letter = false;
  for (char c : last) has_letter = has_letter || is_ascii_letter(c);
  if (!has_letter) return fail(std::string(kDomainMessage));
  if (!(single_label ? valid_zone_name(*ascii) : is_dns_name(*ascii))) return fail(std::string(kDomainMessage));
  return ascii;
}

bool valid_zone_name(std::string_view ascii) {
  if (is_dns_name(ascii)) return true;
  // A dotted name has already had its full test; the prefix is for single labels, "intranet" being
  // tried as "a.intranet".
  if (ascii.find('.') != std::string_view::npos) return false;
  return is_dns_name("a." + std::string(ascii));
}

bool is_strictly_under(std::string_view name, std::string_view zone) {
  // The size test runs first and keeps the index from wrapping. For "shop.ru" under "ru" it is 7 >
  // 3, and the dot is at index 4; ".ru" fails with 3 > 3.
  return name.size() > zone.size() + 1 && name.ends_with(zone) && name[name.size() - zone.size() - 1] == '.';
}

std::string display_name(std::string_view ascii) { return text::domain_to_unicode(ascii); }

}  // namespace brivel::domain_routing
