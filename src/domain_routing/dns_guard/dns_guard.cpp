#include "domain_routing/dns_guard/dns_guard.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <system_error>
#include <optional>

#include "domain_routing/dns_guard/dns_guard_pool.h"
#include "domain_routing/dns_guard/dns_guard_udp.h"
#include "domain_routing/dns_guard/dns_guard_workers.h"
#include "domain_routing/dns_guard/dns_message.h"
#include "platform/unique_fd.h"

namespace brivel::dns_guard {

using platform::UniqueFd;
namespace {

constexpr int kListenBacklog = 128;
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

struct GuardLoop {
  std::shared_ptr<GuardFlags> flags;
  UniqueFd listener;
  std::unique_ptr<UdpForwarder> udp;
  sockaddr_in upstream{};
  std::chrono::milliseconds upstream_timeout{};
  std::shared_ptr<std::atomic<unsigned>> tcp_in_flight = std::make_shared<std::atomic<unsigned>>(0);
  std::shared_ptr<WorkerPool> workers;
  Clock::time_point listener_paused_until{};

  unsigned tcp_count() const { return tcp_in_flight->load(std::memory_order_acquire); }
  bool below_tcp_limit() const {
    const unsigned tcp = tcp_count();
    return udp->in_flight() + tcp < kMaxInFlight && tcp < kMaxTcpInFlight;
  }
};

// Until `limit`, and never past the sweep's next work.
int poll_wait(const GuardLoop& loop, Clock::time_point now, Clock::time_point limit) {
  if (const std::optional<Clock::time_point> due = loop.udp->next_deadline(); due && *due < limit) limit = *due;
  if (limit <= now) return 0;
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(limit - now).count());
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
  TcpConnectionJob job{.slot = InFlightSlot(loop.tcp_in_flight),
                       .connection = std::move(connection),
                       .upstream = loop.upstream,
                       .upstream_timeout = loop.upstream_timeout,
                       .forwarding = loop.flags->forwarding.load(std::memory_order_acquire)};
  loop.workers->submit(std::move(job));
}

// The guard's three sockets stay registered for the whole loop, so a wake-up costs one epoll_wait rather
// than three wait-queue entries made and taken down again by each poll.
enum Watched : std::uint64_t { kUpstream, kClients, kListener };

bool watch(int epoll, int fd, Watched tag, std::uint32_t events) {
  epoll_event event{.events = events, .data = {.u64 = tag}};
  return ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event) == 0;
}

// The listener is left out while it is paused: UDP goes on being served meanwhile.
void set_listener_watched(int epoll, int listener, bool on) {
  epoll_event event{.events = on ? std::uint32_t{EPOLLIN} : 0U, .data = {.u64 = kListener}};
  ::epoll_ctl(epoll, EPOLL_CTL_MOD, listener, &event);
}

void run_dns_guard(GuardLoop loop, UniqueFd epoll) {
  bool listener_watched = true;
  while (!loop.flags->stop.load(std::memory_order_acquire)) {
    const Clock::time_point now = Clock::now();
    Clock::time_point until = now + kPollPeriod;
    const bool paused = now < loop.listener_paused_until;
    if (paused) until = std::min(until, loop.listener_paused_until);
    if (paused == listener_watched) {
      listener_watched = !paused;
      set_listener_watched(epoll.get(), loop.listener.get(), listener_watched);
    }
    epoll_event events[3];
    const int ready = ::epoll_wait(epoll.get(), events, 3, poll_wait(loop, now, until));
    bool replies = false, queries = false, connection = false;
    for (int i = 0; i < ready; ++i) {
      replies |= events[i].data.u64 == kUpstream;
      queries |= events[i].data.u64 == kClients;
      connection |= events[i].data.u64 == kListener;
    }
    // Replies first: each one frees a slot for the queries read next.
    if (replies) loop.udp->take_replies();
    if (queries) loop.udp->take_queries(loop.flags->forwarding.load(std::memory_order_acquire), loop.tcp_count());
    if (connection && listener_watched) take_tcp_connection(loop);
    loop.udp->sweep(Clock::now());
  }
  // Leaving: the listener closes now; the queries in flight still get their answers (or NXDOMAIN in
  // their time), then the UDP socket closes and its port is free.
  loop.listener.reset();
  loop.workers->close();
  while (loop.udp->in_flight() > 0) {
    pollfd upstream{.fd = loop.udp->upstream_socket(), .events = POLLIN, .revents = 0};
    const Clock::time_point now = Clock::now();
    if (::poll(&upstream, 1, poll_wait(loop, now, now + kPollPeriod)) > 0) loop.udp->take_replies();
    loop.udp->sweep(Clock::now());
  }
}

}  // namespace

DnsGuard::DnsGuard(std::shared_ptr<GuardFlags> flags, std::uint16_t port) : flags_(std::move(flags)), port_(port) {}

DnsGuard::~DnsGuard() {
  flags_->stop.store(true, std::memory_order_release);
  if (thread_.joinable()) thread_.join();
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
  Result<std::unique_ptr<UdpForwarder>> forwarder =
      UdpForwarder::open(std::move(udp), loop.upstream, loop.upstream_timeout);
  if (!forwarder) return fail(forwarder.error().context(describe("udp", loop.upstream)));
  loop.udp = std::move(*forwarder);

  UniqueFd epoll(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll || !watch(epoll.get(), loop.udp->upstream_socket(), kUpstream, EPOLLIN) ||
      !watch(epoll.get(), loop.udp->client_socket(), kClients, EPOLLIN) ||
      !watch(epoll.get(), loop.listener.get(), kListener, EPOLLIN)) {
    return fail(Error::last_system());
  }

  std::unique_ptr<DnsGuard> guard(new DnsGuard(loop.flags, ntohs(address.sin_port)));
  try {
    guard->thread_ = std::thread(run_dns_guard, std::move(loop), std::move(epoll));
    // Named here rather than by the thread itself, so the name is there once start returns.
    ::pthread_setname_np(guard->thread_.native_handle(), "brivel-dns");
  } catch (const std::system_error& error) {
    return fail(Error::system(error.code().value()));
  }
  return guard;
}

}  // namespace brivel::dns_guard
