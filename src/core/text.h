#pragma once
// Text helpers shared by every subsystem: UTF-8 checks and repair, Unicode trimming and
// lower-casing, international domain names (UTS #46) and the strict dotted-quad IPv4 form.
// Pure functions; safe on any thread. Inputs are UTF-8; the Unicode functions read invalid bytes
// as U+FFFD.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brivel::text {

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);
// `bytes` with every ill-formed part replaced by U+FFFD, one per maximal subpart (as a WHATWG
// decoder does: "\xF0\x9F\x98" becomes one U+FFFD, "\xC0\x80" two).
std::string decode_lossy(std::string_view bytes);
// Unicode scalar values in valid UTF-8 (what a "character" limit counts).
std::size_t char_count(std::string_view utf8);
// Only A-Z lowered; every other byte kept (host names, where the rest was checked or is refused later).
std::string ascii_lower(std::string_view text);

// Removes Unicode White_Space at both ends (spaces, tabs, line breaks, NBSP, ideographic space...).
std::string_view trim(std::string_view utf8);
// Full Unicode lower case, independent of the locale ("ΣΑΣ" -> "σας", "İ" -> "i̇").
std::string to_lower(std::string_view utf8);

// UTS #46 to-ASCII, nontransitional ("faß.de" -> "xn--fa-hia.de", upper case mapped to lower).
// Strict: STD3 rules (letters, digits, hyphen), CheckHyphens and VerifyDnsLength (labels of 1 to 63
// bytes, name at most 253). Lax: only the mapping, Bidi and joiner rules. Any error: nullopt.
enum class Idna { Strict, Lax };
std::optional<std::string> domain_to_ascii(std::string_view domain, Idna rules = Idna::Strict);
// UTS #46 to-Unicode for display ("xn--p1ai" -> "рф"); labels that cannot be decoded are kept as
// the standard's processing leaves them.
std::string domain_to_unicode(std::string_view domain);

// Exactly four decimal numbers 0 to 255 of one to three digits, no leading zero in a number of
// more than one digit, separated by dots, nothing before or after ("10.0.0.01" fails).
std::optional<std::array<std::uint8_t, 4>> parse_ipv4(std::string_view text);
std::string format_ipv4(const std::array<std::uint8_t, 4>& address);

}  // namespace brivel::text
