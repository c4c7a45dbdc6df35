#include "domain_routing/dns_guard/dns_guard_workers.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "domain_routing/dns_guard/dns_guard.h"
#include "domain_routing/dns_guard/dns_message.h"
#include "domain_routing/dns_guard/dns_tcp_framing.h"

namespace brivel::dns_guard {
namespace {

using Clock = std::chrono::steady_clock;

Result<void> set_receive_timeout(int socket, std::chrono::milliseconds timeout) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
  const timeval limit{.tv_sec = static_cast<time_t>(micros / 1'000'000),
                      .tv_usec = static_cast<suseconds_t>(micros % 1'000'000)};
  if (::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) {
    return fail(Error::last_system());
  }
  return {};
}

Result<void> connect_retrying(int socket, const sockaddr_in& address) {
  while (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINTR) return fail(Error::last_system());
  }
  return {};
}

// One datagram out, one back into `reply`; its size, or the failure. Its acceptance is the caller's.
Result<std::size_t> exchange_over_udp(std::span<const std::uint8_t> query, const sockaddr_in& upstream,
                                      std::chrono::milliseconds timeout, std::span<std::uint8_t> reply) {
  UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket) return fail(Error::last_system());
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    return fail(Error::last_system());
  }
  if (Result<void> set = set_receive_timeout(socket.get(), timeout); !set) return fail(set.error());
  if (Result<void> connected = connect_retrying(socket.get(), upstream); !connected) {
    return fail(connected.error());
  }
  if (::send(socket.get(), query.data(), query.size(), MSG_NOSIGNAL) < 0) return fail(Error::last_system());
  ssize_t got;
  do {
    got = ::recv(socket.get(), reply.data(), std::min(reply.size(), kMaxUdpMessage), 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return fail(Error::last_system());
  return static_cast<std::size_t>(got);
}

// A non-blocking connect, waited for in slices of the time left.
Result<void> connect_within(int socket, const sockaddr_in& address, std::chrono::milliseconds limit) {
  if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return {};
  if (errno != EINPROGRESS && errno != EINTR) return fail(Error::last_system());
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds::zero()) return fail(Error::system(ETIMEDOUT));
    pollfd entry{.fd = socket, .events = POLLOUT, .revents = 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(std::max<long long>(left.count(), 1)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return fail(Error::last_system());
    }
    if (ready == 0) continue;
    int pending = 0;
    socklen_t size = sizeof pending;
    if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &pending, &size) != 0) return fail(Error::last_system());
    if (pending != 0) return fail(Error::system(pending));
    if ((entry.revents & (POLLERR | POLLHUP)) != 0) return fail(Error::system(ECONNREFUSED));
    return {};
  }
}

}  // namespace

std::vector<std::uint8_t> nxdomain_reply_after_error(std::span<const std::uint8_t> query, const Error&) {
  return build_nxdomain_reply(query);
}

void forward_dns_over_udp(UdpForwardJob job, std::span<std::uint8_t> reply_buffer) {
  std::vector<std::uint8_t> nxdomain;
  std::span<const std::uint8_t> reply;
  const Result<std::size_t> answer = exchange_over_udp(job.query, job.upstream, job.upstream_timeout, reply_buffer);
  if (answer && accept_dns_reply(job.query, reply_buffer.first(*answer))) {
    reply = reply_buffer.first(*answer);
  } else {
    nxdomain = build_nxdomain_reply(job.query);
    reply = nxdomain;
  }
  // Out of the count before the reply goes: a client that sends its next query on this answer never
  // finds the guard still counting the last one, so holding 48 queries out never meets the limit.
  job.slot.release();
  // The guard socket is non-blocking: a full send buffer drops this reply, as any send failure does.
  ::sendto(job.socket->fd.get(), reply.data(), reply.size(), MSG_NOSIGNAL,
           reinterpret_cast<const sockaddr*>(&job.client), job.client_size);
}

void serve_dns_tcp_connection(TcpConnectionJob job) {
  const int client = job.connection.get();
  // One deadline for the whole query: a client trickling a byte at a time is dropped at 950 ms.
  Result<std::vector<std::uint8_t>> query = read_tcp_dns_message(client, Clock::now() + job.upstream_timeout);
  if (!query) return;
  std::vector<std::uint8_t> reply;
  if (job.forwarding) {
    Result<std::vector<std::uint8_t>> answer = forward_dns_over_tcp(*query, job.upstream, job.upstream_timeout);
    reply = answer ? std::move(*answer) : nxdomain_reply_after_error(*query, answer.error());
  } else {
    reply = build_nxdomain_reply(*query);
  }
  (void)write_tcp_dns_message(client, reply, Clock::now() + job.upstream_timeout);
}

Result<std::vector<std::uint8_t>> forward_dns_over_tcp(std::span<const std::uint8_t> query,
                                                       const sockaddr_in& upstream,
                                                       std::chrono::milliseconds timeout) {
  UniqueFd socket(::socket(upstream.sin_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!socket) return fail(Error::last_system());
  if (Result<void> connected = connect_within(socket.get(), upstream, timeout); !connected) {
    return fail(connected.error());
  }
  // The query out and the reply back share one deadline, as the client's query did.
  const Deadline deadline = Clock::now() + timeout;
  if (Result<void> written = write_tcp_dns_message(socket.get(), query, deadline); !written) {
    return fail(written.error());
  }
  Result<std::vector<std::uint8_t>> reply = read_tcp_dns_message(socket.get(), deadline);
  if (!reply) return fail(reply.error());
  if (!accept_dns_reply(query, *reply)) return fail("Движок DNS дал негодный ответ");
  return reply;
}

}  // namespace brivel::dns_guard
