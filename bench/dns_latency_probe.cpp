// A closed-loop UDP DNS client for the DNS benchmarks: keeps OUTSTANDING queries in flight over a few
// sockets, sends the next one the moment an answer arrives, and prints what dnsperf without -v cannot:
// the 99th percentile of the latency. dnsperf's verbose mode (its only way to per-query latencies)
// stalls its own sender whenever answers come back in a burst, so it measured dnsperf, not the server.
// Usage: dns_latency_probe PORT OUTSTANDING SECONDS [SOCKETS]   (127.0.0.1)
//   -> "qps avg_ms p99_ms nxdomain_percent lost"
#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "domain_routing/dns_guard/dns_test_client.h"

namespace {

using brivel::dns_guard::testing::make_query;
using brivel::dns_guard::testing::udp_client;

using Clock = std::chrono::steady_clock;
constexpr auto kTimeout = std::chrono::seconds(2);  // as the dnsperf runs beside it (-t 2)

struct Sent {
  Clock::time_point at;
  bool waiting = false;
};

// One probe socket: a connected UDP socket and the send time of each query ID on it.
struct ProbeSocket {
  brivel::platform::UniqueFd fd;
  std::uint16_t next_id = 0;
  std::vector<Sent> sent = std::vector<Sent>(65536);
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s PORT OUTSTANDING SECONDS [SOCKETS]\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const int outstanding = std::atoi(argv[2]);
  const int seconds = std::atoi(argv[3]);
  const int socket_count = argc > 4 ? std::atoi(argv[4]) : 4;
  // Far fewer in flight than a socket's 65,536 IDs, so a free ID is always near.
  if (port <= 0 || port > 65535 || outstanding <= 0 || outstanding > 4096 || seconds <= 0 || socket_count <= 0 ||
      socket_count > 64) {
    std::fprintf(stderr, "%s: bad arguments\n", argv[0]);
    return 2;
  }

  const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
  std::vector<ProbeSocket> sockets(static_cast<std::size_t>(socket_count));
  for (std::size_t i = 0; i < sockets.size(); ++i) {
    sockets[i].fd = udp_client(static_cast<std::uint16_t>(port));
    if (!sockets[i].fd) {
      std::perror("socket");
      return 1;
    }
    epoll_event event{.events = EPOLLIN, .data = {.u64 = i}};
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, sockets[i].fd.get(), &event);
  }

  unsigned names = 0;
  long long completed = 0, nxdomain = 0, lost = 0;
  std::vector<std::uint32_t> latencies_us;
  latencies_us.reserve(1 << 20);
  auto send_one = [&](ProbeSocket& socket) {
    std::uint16_t id = socket.next_id++;
    while (socket.sent[id].waiting) id = socket.next_id++;  // never reuse the ID of a query still out
    // "hostN.bench.example A", as in the dnsperf query file, N running through 1..10000.
    const auto query = make_query(id, "host" + std::to_string(names++ % 10000 + 1) + ".bench.example");
    socket.sent[id] = {Clock::now(), true};
    if (::send(socket.fd.get(), query.data(), query.size(), MSG_DONTWAIT) < 0) {
      socket.sent[id].waiting = false;
      ++lost;
    }
  };
  for (int i = 0; i < outstanding; ++i) send_one(sockets[static_cast<std::size_t>(i % socket_count)]);

  const Clock::time_point start = Clock::now();
  const Clock::time_point stop = start + std::chrono::seconds(seconds);
  Clock::time_point next_sweep = start + std::chrono::milliseconds(100);
  std::array<std::uint8_t, 4096> buffer{};
  std::array<epoll_event, 64> ready{};
  for (Clock::time_point now = start; now < stop; now = Clock::now()) {
    const int count = ::epoll_wait(epoll, ready.data(), static_cast<int>(ready.size()), 10);
    for (int e = 0; e < count; ++e) {
      ProbeSocket& socket = sockets[ready[static_cast<std::size_t>(e)].data.u64];
      for (;;) {
        const ssize_t got = ::recv(socket.fd.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (got < 0) break;
        const Clock::time_point arrived = Clock::now();
        if (got < 4) continue;
        const auto id = static_cast<std::uint16_t>((buffer[0] << 8) | buffer[1]);
        Sent& sent = socket.sent[id];
        if (!sent.waiting) continue;  // answered after its time-out: counted lost already
        sent.waiting = false;
        ++completed;
        if ((buffer[3] & 0x0F) == 3) ++nxdomain;
        latencies_us.push_back(static_cast<std::uint32_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(arrived - sent.at).count()));
        if (arrived < stop) send_one(socket);
      }
    }
    if (Clock::now() >= next_sweep) {
      // A query unanswered within the time-out is lost; its place goes to a new one.
      const Clock::time_point swept = Clock::now();
      next_sweep = swept + std::chrono::milliseconds(100);
      for (ProbeSocket& socket : sockets) {
        for (Sent& sent : socket.sent) {
          if (sent.waiting && swept - sent.at >= kTimeout) {
            sent.waiting = false;
            ++lost;
            send_one(socket);
          }
        }
      }
    }
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

  double average_ms = 0, p99_ms = 0;
  if (!latencies_us.empty()) {
    long double sum = 0;
    for (std::uint32_t latency : latencies_us) sum += latency;
    average_ms = static_cast<double>(sum / latencies_us.size()) / 1000.0;
    const std::size_t rank = (latencies_us.size() * 99 + 99) / 100 - 1;  // nearest rank
    std::nth_element(latencies_us.begin(), latencies_us.begin() + static_cast<long>(rank), latencies_us.end());
    p99_ms = latencies_us[rank] / 1000.0;
  }
  std::printf("%.0f %.3f %.3f %.2f %lld\n", completed / elapsed, average_ms, p99_ms,
              completed > 0 ? 100.0 * static_cast<double>(nxdomain) / static_cast<double>(completed) : 0.0, lost);
  return 0;
}
