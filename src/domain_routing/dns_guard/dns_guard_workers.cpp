/*
 * Carries one TCP DNS exchange from the client's query to the framed reply.
 * serve_dns_tcp_connection reads the query, relays it through forward_dns_over_tcp or builds an
 * NXDOMAIN, then writes whichever it got; a failed forward also ends as NXDOMAIN. The calling
 * thread waits in each step, and each wait is bounded by a limit or deadline made from the job's
 * upstream_timeout.
 */
#include "domain_routing/dns_guard/dns_guard_workers.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "domain_routing/dns_guard/dns_guard.h"
#include "domain_routing/dns_guard/dns_message.h"
#include "domain_routing/dns_guard/dns_tcp_framing.h"

namespace brivel::dns_guard {
namespace {

using Clock = std::chrono::steady_clock;

// A non-blocking connect, waited for in slices of the time left.
Result<void> connect_within(int socket, const sockaddr_in& address, std::chrono::milliseconds limit) {
  if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return {};
  // An interrupted connect goes on in the background just like one in progress, so both are waited
  // for below instead of being started again.
  if (errno != EINPROGRESS && errno != EINTR) return fail(Error::last_system());
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The cast drops fractions: with 0.7 ms left this is 0 and the connect counts as timed out.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds::zero()) return fail(Error::system(ETIMEDOUT));
    pollfd entry{.fd = socket, .events = POLLOUT, .revents = 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(std::max<long long>(left.count(), 1)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return fail(Error::last_system());
    }
    // Back to the top, where the time left is worked out afresh, so neither an interrupted nor an
    // early-ending poll stretches the limit.
    if (ready == 0) continue;
    // Readiness only says that the attempt is over. SO_ERROR tells how it ended: 0 for connected,
    // else the errno that is passed on.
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

void serve_dns_tcp_connection(TcpConnectionJob job) {
  const int client = job.connection.get();
  // One deadline for the whole query: a client trickling a byte at a time is dropped at 950 ms.
  Result<std::vector<std::uint8_t>> query = read_tcp_dns_message(client, Clock::now() + job.upstream_timeout);
  // Without a whole query there is no ID to answer under, so the connection ends with no reply. A
  // message of length 0 does get past here: it is answered with a bare NXDOMAIN header under ID 0.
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
  // Non-blocking, so that connect_within can bound the wait; a blocking connect would follow the
  // system's own, much longer, time-out.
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
  // A reply with, say, SERVFAIL (RCODE 2) becomes an error here, and the caller turns that into
  // NXDOMAIN.
  if (!accept_dns_reply(query, *reply)) return fail("Движок DNS дал негодный ответ");
  return reply;
}

}  // namespace brivel::dns_guard
