#pragma once
// DNS over TCP framing: a 2-byte big-endian length, then exactly that many bytes. Works on a blocking
// stream socket whose time-outs the caller has set; a short read or write is a failure.
#include <cstdint>
#include <span>
#include <vector>

#include "core/error.h"

namespace brivel::dns_guard {

inline constexpr std::size_t kMaxTcpDnsMessage = 65535;

// Reads exactly one framed message (a length of 0 gives an empty message).
Result<std::vector<std::uint8_t>> read_tcp_dns_message(int socket);

// Writes the length and the message in one go. Never raises SIGPIPE.
Result<void> write_tcp_dns_message(int socket, std::span<const std::uint8_t> message);

}  // namespace brivel::dns_guard
