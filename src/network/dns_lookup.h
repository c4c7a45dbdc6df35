#pragma once
// DNS around the system: asking one chosen server directly with dig, reading the resolver cache
// tool's addresses, and flushing the system's DNS cache. No state; any thread, bounded by the
// calling thread's operation context.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace brivel::network {

// The IPv4 addresses `server`:`port` gives for `name`, sorted by text and without repeats.
// A name that is not a DNS name is refused before dig runs, so it can never be read as an option.
Result<std::vector<std::string>> resolve_with_dig(std::string_view name, std::string_view server, std::uint16_t port);

// One line of dig's "+short" output as a usable address: an IPv4 address other than 0.0.0.0,
// loopback and multicast, in canonical form.
std::optional<std::string> usable_dig_ipv4(std::string_view line);

// The addresses of the "ip_address: " lines of "dscacheutil -q host" output, in order.
std::vector<std::string> dscache_ipv4_addresses(std::string_view output);

// dscacheutil -flushcache, then killall -HUP mDNSResponder; stops at the first failure.
Result<void> flush_dns_cache();

}  // namespace brivel::network
