#include "domain_routing/dns_guard/dns_guard.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <system_error>
#include <vector>

#include "domain_routing/dns_guard/dns_guard_pool.h"
#include "domain_routing/dns_guard/dns_guard_workers.h"
#include "domain_routing/dns_guard/dns_message.h"
#include "platform/unique_fd.h"

namespace brivel::dns_guard {

using platform::UniqueFd;
namespace {

constexpr int kListenBacklog = 128;
constexpr std::size_t kMaxUdpQuery = 65535;
// How long the listener is left alone after an accept failed for want of descriptors or memory: the
// connection stays queued and the listener readable, so retrying at once would spin.
constexpr std::chrono::milliseconds kAcceptBackoff{100};

using Clock = std::chrono::steady_clock;

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

std::string describe(std::string_view protocol, const sockaddr_in& address) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
  return " at " + std::string(protocol) + " " + text + ":" + std::to_string(ntohs(address.sin_port));
}

bool is_ip(const sockaddr_storage& peer) { return peer.ss_family == AF_INET || peer.ss_family == AF_INET6; }

struct GuardLoop {
  std::shared_ptr<GuardFlags> flags;
  UniqueFd listener;
  std::shared_ptr<GuardUdpSocket> udp;
  sockaddr_in upstream{};
  std::chrono::milliseconds upstream_timeout{};
  std::shared_ptr<std::atomic<unsigned>> in_flight = std::make_shared<std::atomic<unsigned>>(0);
  std::shared_ptr<std::atomic<unsigned>> tcp_in_flight = std::make_shared<std::atomic<unsigned>>(0);
  std::shared_ptr<WorkerPool> workers;
  Clock::time_point listener_paused_until{};

  bool below_limit() const { return in_flight->load(std::memory_order_acquire) < kMaxInFlight; }
  bool below_tcp_limit() const {
    return below_limit() && tcp_in_flight->load(std::memory_order_acquire) < kMaxTcpInFlight;
  }
};

void take_udp_query(GuardLoop& loop, std::vector<std::uint8_t>& buffer) {
  sockaddr_storage client{};
  socklen_t client_size = sizeof client;
  const ssize_t got = ::recvfrom(loop.udp->fd.get(), buffer.data(), buffer.size(), 0,
                                 reinterpret_cast<sockaddr*>(&client), &client_size);
  if (got < 0 || !is_ip(client)) return;
  const std::span<const std::uint8_t> query(buffer.data(), static_cast<std::size_t>(got));
  if (loop.flags->forwarding.load(std::memory_order_acquire) && loop.below_limit()) {
    UdpForwardJob job{.slot = InFlightSlot(loop.in_flight),
                      .query = std::vector<std::uint8_t>(query.begin(), query.end()),
                      .client = client,
                      .client_size = client_size,
                      .upstream = loop.upstream,
                      .upstream_timeout = loop.upstream_timeout,
                      .socket = loop.udp};
    // A worker that cannot start drops the query; the job's slot goes with it.
    loop.workers->submit(std::move(job));
    return;
  }
  const std::vector<std::uint8_t> reply = build_nxdomain_reply(query);
  ::sendto(loop.udp->fd.get(), reply.data(), reply.size(), MSG_NOSIGNAL,
           reinterpret_cast<const sockaddr*>(&client), client_size);
}

void take_tcp_connection(GuardLoop& loop) {
  sockaddr_storage peer{};
  socklen_t peer_size = sizeof peer;
  int accepted;
  do {
    peer_size = sizeof peer;
    accepted = ::accept4(loop.listener.get(), reinterpret_cast<sockaddr*>(&peer), &peer_size, SOCK_CLOEXEC);
  } while (accepted < 0 && errno == EINTR);
  if (accepted < 0) {
    // Nothing queued, or a client that gave up first: nothing to wait for. Anything else fails again.
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNABORTED) {
      loop.listener_paused_until = Clock::now() + kAcceptBackoff;
    }
    return;
  }
  UniqueFd connection(accepted);
  if (!is_ip(peer) || !loop.below_tcp_limit()) return;  // closed without an answer
  TcpConnectionJob job{.slot = InFlightSlot(loop.in_flight),
                       .tcp_slot = InFlightSlot(loop.tcp_in_flight),
                       .connection = std::move(connection),
                       .upstream = loop.upstream,
                       .upstream_timeout = loop.upstream_timeout,
                       .forwarding = loop.flags->forwarding.load(std::memory_order_acquire)};
  loop.workers->submit(std::move(job));
}

void run_dns_guard(GuardLoop loop) {
  std::vector<std::uint8_t> buffer(kMaxUdpQuery);
  while (!loop.flags->stop.load(std::memory_order_acquire)) {
    pollfd watched[2] = {{.fd = loop.udp->fd.get(), .events = POLLIN, .revents = 0},
                         {.fd = loop.listener.get(), .events = POLLIN, .revents = 0}};
    auto wait = kPollPeriod;
    nfds_t count = 2;
    const Clock::time_point now = Clock::now();
    if (now < loop.listener_paused_until) {
      count = 1;  // UDP goes on being served meanwhile
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(loop.listener_paused_until - now));
    }
    if (::poll(watched, count, static_cast<int>(wait.count())) <= 0) continue;
    if (watched[0].revents != 0) take_udp_query(loop, buffer);
    if (count == 2 && watched[1].revents != 0) take_tcp_connection(loop);
  }
  // Leaving: the listener closes here; the UDP socket when its last task lets it go.
  loop.workers->close();
}

}  // namespace

DnsGuard::DnsGuard(std::shared_ptr<GuardFlags> flags, std::future<void> udp_released, std::uint16_t port,
                   std::chrono::milliseconds upstream_timeout)
    : flags_(std::move(flags)),
      udp_released_(std::move(udp_released)),
      port_(port),
      upstream_timeout_(upstream_timeout) {}

DnsGuard::~DnsGuard() {
  flags_->stop.store(true, std::memory_order_release);
  if (thread_.joinable()) thread_.join();
  // A UDP task ends within its receive time-out; twice that bounds the wait for the last one.
  if (udp_released_.valid()) udp_released_.wait_for(2 * upstream_timeout_);
}

Result<std::unique_ptr<DnsGuard>> start_dns_guard(DnsGuardOptions options) {
  GuardLoop loop;
  loop.flags = std::make_shared<GuardFlags>();
  loop.upstream = loopback(options.upstream);
  loop.upstream_timeout = options.upstream_timeout;
  loop.workers = WorkerPool::create(options.worker_idle_limit);

  sockaddr_in address = loopback(options.listen);
  loop.listener = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!loop.listener) return fail(Error::last_system(describe("tcp", address)));
  const int on = 1;
  if (::setsockopt(loop.listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(loop.listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(loop.listener.get(), kListenBacklog) != 0) {
    return fail(Error::last_system(describe("tcp", address)));
  }
  socklen_t size = sizeof address;
  if (::getsockname(loop.listener.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    return fail(Error::last_system(describe("tcp", address)));
  }

  UniqueFd udp(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!udp || ::bind(udp.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return fail(Error::last_system(describe("udp", address)));
  }
  loop.udp = std::make_shared<GuardUdpSocket>(std::move(udp));
  std::future<void> udp_released = loop.udp->released.get_future();

  std::unique_ptr<DnsGuard> guard(
      new DnsGuard(loop.flags, std::move(udp_released), ntohs(address.sin_port), loop.upstream_timeout));
  try {
    guard->thread_ = std::thread(run_dns_guard, std::move(loop));
    // Named here rather than by the thread itself, so the name is there once start returns.
    ::pthread_setname_np(guard->thread_.native_handle(), "brivel-dns");
  } catch (const std::system_error& error) {
    return fail(Error::system(error.code().value()));
  }
  return guard;
}

}  // namespace brivel::dns_guard
