#pragma once
// DNS over TCP framing: a 2-byte big-endian length, then exactly that many bytes. Each call has one
// deadline for the whole message, however the peer spreads its bytes out; a short read or write, or
// the deadline passing, is a failure. Works on blocking and non-blocking stream sockets alike.
#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include "core/error.h"

namespace brivel::dns_guard {

inline constexpr std::size_t kMaxTcpDnsMessage = 65535;

using Deadline = std::chrono::steady_clock::time_point;

// Reads exactly one framed message (a length of 0 gives an empty message).
Result<std::vector<std::uint8_t>> read_tcp_dns_message(int socket, Deadline deadline);

// Writes the length and the message. Never raises SIGPIPE.
Result<void> write_tcp_dns_message(int socket, std::span<const std::uint8_t> message, Deadline deadline);

}  // namespace brivel::dns_guard
