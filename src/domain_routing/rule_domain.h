#pragma once
// The one way a zone or site typed by the user, or named by a profile, becomes the ASCII name the
// routing service compares: strict UTS #46 (STD3 rules, hyphen and length checks, any error refuses).
// Plain functions; any thread.
#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.h"

namespace brivel::domain_routing {

inline constexpr std::string_view kDomainMessage = "Введите доменное имя без протокола, порта и пути";
// The longest zone that still fits the resolver file name "brivel-<zone>" (255 bytes at most).
inline constexpr std::size_t kMaxZoneBytes = 248;

// One final "." dropped, then the strict ASCII conversion. An error means not a domain name.
Result<std::string> strict_ascii_name(std::string_view text);

// A zone or site line; single labels ("intranet", "ru") only when `single_label` is set.
// Every failure is kDomainMessage.
Result<std::string> parse_rule_domain(std::string_view text, bool single_label);

// is_dns_name, or a dot-less name that is one once "a." is put in front of it.
bool valid_zone_name(std::string_view ascii);

// True for "x.zone" and deeper, false for "zone" itself and for "xzone".
bool is_strictly_under(std::string_view name, std::string_view zone);

// UTS #46 ToUnicode, for display.
std::string display_name(std::string_view ascii);

}  // namespace brivel::domain_routing
