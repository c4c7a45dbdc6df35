#pragma once
// The resolver list that "/usr/sbin/scutil --dns" prints, cut the way the routing service reads it:
// sections, "resolver #" blocks and their fields. Views into the caller's text; pure; any thread.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace brivel::domain_routing::service {

inline constexpr std::string_view kScopedHeading = "DNS configuration (for scoped queries)";
inline constexpr std::string_view kAnyOtherHeading = "DNS configuration (for ";

// The text before the first `heading`; the whole text without one.
std::string_view section_before(std::string_view text, std::string_view heading);
// The text after "DNS configuration (for scoped queries)" up to the next "DNS configuration (for ".
std::string_view scoped_section(std::string_view text);
// The pieces after each "resolver #"; the piece before the first is not a block.
std::vector<std::string_view> resolver_blocks(std::string_view section);

// The first line whose key (before its first ':', trimmed) is exactly `key` gives its trimmed value.
std::optional<std::string_view> block_field(std::string_view block, std::string_view key);
// "nameserver[0]", "nameserver[1]", ... up to the first absent index.
std::vector<std::string_view> block_nameservers(std::string_view block);
// Every trailing '.' removed, ASCII letters lower-cased.
std::string normalize_resolver_domain(std::string_view domain);
// Decimal digits with an optional leading '+', equal to `number`.
bool port_reads_as(std::string_view value, unsigned number);

// "/usr/sbin/scutil --dns" through the tool runner (12 s).
Result<std::string> read_resolver_list();

}  // namespace brivel::domain_routing::service
