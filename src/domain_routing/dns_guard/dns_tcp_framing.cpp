/*
 * Moves one DNS message over a stream socket as a two-byte length followed by that many bytes.
 * Reading and writing both alternate between waiting for readiness and a non-blocking call,
 * counting partial progress, under one absolute deadline handed down unchanged. A failure may
 * leave the stream in the middle of a message, so the socket should not carry another one
 * afterwards; closing it is left to the caller.
 */
#include "domain_routing/dns_guard/dns_tcp_framing.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>

namespace brivel::dns_guard {
namespace {

// Waits until `socket` is ready for `events`; ETIMEDOUT once the deadline has passed. A per-call
// time-out would let a peer that trickles a byte at a time hold the socket for ever.
Result<void> wait_ready(int socket, short events, Deadline deadline) {
  for (;;) {
    // Rounded up, so 0.3 ms left still waits 1 ms instead of counting as expired.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return fail(Error::system(ETIMEDOUT));
    pollfd entry{.fd = socket, .events = events, .revents = 0};
    // The cap keeps the value within an int; a longer wait just goes round the loop again.
    const int ready = ::poll(&entry, 1, static_cast<int>(std::min<long long>(left, 60'000)));
    if (ready > 0) return {};  // readable, writable, or an error that the next call reports
    if (ready < 0 && errno != EINTR) return fail(Error::last_system());
  }
}

// Readiness may be gone by the time of the call, so these errors mean "wait again", not failure.
bool would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

// A size of 0 succeeds at once, without a look at the socket or the deadline; that is how an empty
// message is read.
Result<void> receive_exactly(int socket, std::uint8_t* into, std::size_t size, Deadline deadline) {
  std::size_t got = 0;
  while (got < size) {
    if (Result<void> ready = wait_ready(socket, POLLIN, deadline); !ready) return ready;
    // Asks for no more than is still missing, so the bytes of a following message stay in the
    // socket.
    const ssize_t n = ::recv(socket, into + got, size - got, MSG_DONTWAIT);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n == 0) {
      return fail("Соединение закрылось посреди сообщения DNS");
    } else if (!would_block(errno)) {
      return fail(Error::last_system());
    }
  }
  return {};
}

}  // namespace

Result<std::vector<std::uint8_t>> read_tcp_dns_message(int socket, Deadline deadline) {
  std::uint8_t prefix[2];
  if (Result<void> read = receive_exactly(socket, prefix, sizeof prefix, deadline); !read) {
    return fail(read.error());
  }
  // Two bytes bound the allocation at 65,535; 0x01 0x2C gives 300.
  std::vector<std::uint8_t> message(static_cast<std::size_t>((prefix[0] << 8) | prefix[1]));
  if (Result<void> read = receive_exactly(socket, message.data(), message.size(), deadline); !read) {
    return fail(read.error());
  }
  return message;
}

Result<void> write_tcp_dns_message(int socket, std::span<const std::uint8_t> message, Deadline deadline) {
  if (message.size() > kMaxTcpDnsMessage) return fail("Сообщение DNS по TCP длиннее 65535 байт");
  // Length and body share one buffer, so a short message can leave in a single send.
  std::vector<std::uint8_t> framed;
  framed.reserve(message.size() + 2);
  framed.push_back(static_cast<std::uint8_t>(message.size() >> 8));
  framed.push_back(static_cast<std::uint8_t>(message.size() & 0xFF));
  framed.insert(framed.end(), message.begin(), message.end());
  std::size_t sent = 0;
  while (sent < framed.size()) {
    if (Result<void> ready = wait_ready(socket, POLLOUT, deadline); !ready) return ready;
    const ssize_t n = ::send(socket, framed.data() + sent, framed.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      sent += static_cast<std::size_t>(n);
    } else if (!would_block(errno)) {
      return fail(Error::last_system());
    }
  }
  return {};
}

}  // namespace brivel::dns_guard
