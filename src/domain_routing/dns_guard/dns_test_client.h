#pragma once
// Test support: DNS queries made by hand and a loopback client for UDP and TCP.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/unique_fd.h"

namespace brivel::dns_guard::testing {

using platform::UniqueFd;

using Bytes = std::vector<std::uint8_t>;

// Moves the calling process into a private network namespace with its loopback up, so the fixed
// ports can be bound. Needs root; false (errno set) when it fails.
bool enter_private_network();

// A standard query for `name` (dotted, no trailing dot), class IN.
Bytes make_query(std::uint16_t id, std::string_view name, std::uint16_t qtype = 1, bool rd = true);
// The upstream's clean answer to `query`: the query with QR and RA set, RCODE `rcode`, no records.
Bytes make_answer(const Bytes& query, std::uint8_t rcode = 0);

// A UDP socket connected to 127.0.0.1:port.
UniqueFd udp_client(std::uint16_t port);
bool send_bytes(const UniqueFd& socket, const Bytes& message);
// One datagram, or none within `wait`.
std::optional<Bytes> receive_datagram(const UniqueFd& socket, std::chrono::milliseconds wait);
std::optional<Bytes> udp_exchange(std::uint16_t port, const Bytes& query,
                                  std::chrono::milliseconds wait = std::chrono::milliseconds(3000));

// A TCP connection to 127.0.0.1:port, with read time-out `wait`.
UniqueFd tcp_client(std::uint16_t port, std::chrono::milliseconds wait = std::chrono::milliseconds(3000));
bool send_framed(const UniqueFd& socket, const Bytes& message);
// One framed message; none on end of stream, reset or time-out.
std::optional<Bytes> receive_framed(const UniqueFd& socket);
std::optional<Bytes> tcp_exchange(std::uint16_t port, const Bytes& query);
// True when the peer closed (end of stream or reset) without sending a byte.
bool closed_without_data(const UniqueFd& socket);

}  // namespace brivel::dns_guard::testing
