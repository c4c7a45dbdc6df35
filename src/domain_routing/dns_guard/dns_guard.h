#pragma once
// The local DNS guard of the routing daemon: UDP and TCP on 127.0.0.1:15453, each query passed on to
// the engine's DNS listener on 127.0.0.1:15455, and the guard's own NXDOMAIN whenever forwarding is
// off, too many queries are in flight, or the engine does not give a clean answer within 950 ms.
//
// The thread "brivel-dns" owns both sockets and forwards UDP itself, over one socket connected to the
// engine. Each TCP connection runs on a worker thread (192 KiB stack, 16 at most), kept parked for the
// next one and let go after a few idle seconds; UDP queries and TCP connections in flight are 64 at
// most together. A TCP query has one 950 ms deadline for the whole message. A TCP task owns what it
// uses (its connection, its share of the TCP count), so it outlives the guard safely.
// The routing daemon owns the DnsGuard; set_forwarding and forwarding may be called from any thread.
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>

#include "core/error.h"

namespace brivel::dns_guard {

inline constexpr std::uint16_t kGuardPort = 15453;
inline constexpr std::uint16_t kEnginePort = 15455;
inline constexpr unsigned kMaxInFlight = 64;
// TCP's share of the 64: local clients that hold connections open cannot take the slots UDP needs.
inline constexpr unsigned kMaxTcpInFlight = 16;
inline constexpr std::chrono::milliseconds kUpstreamTimeout{950};
inline constexpr std::chrono::milliseconds kPollPeriod{200};
inline constexpr std::size_t kWorkerStackSize = 192 * 1024;
inline constexpr std::chrono::milliseconds kWorkerIdleLimit{5000};

// The defaults are the product's. Both ports are on 127.0.0.1; a listen port of 0 lets the system
// choose and DnsGuard::port() tells it. Tests lengthen the upstream time-out to hold queries in flight,
// and shorten the time a parked worker waits for its next task before it ends.
struct DnsGuardOptions {
  std::uint16_t listen = kGuardPort;
  std::uint16_t upstream = kEnginePort;
  std::chrono::milliseconds upstream_timeout = kUpstreamTimeout;
  std::chrono::milliseconds worker_idle_limit = kWorkerIdleLimit;
};

struct GuardFlags {
  std::atomic<bool> stop{false};
  std::atomic<bool> forwarding{false};
};

class DnsGuard {
 public:
  // Stops the guard: the thread leaves its loop within one poll period, closes the listener, sees the
  // UDP queries in flight answered (each within its upstream time-out), closes the UDP socket, so a
  // new guard can bind the same port at once, and is joined. Parked workers end; TCP tasks are not
  // waited for.
  ~DnsGuard();
  DnsGuard(const DnsGuard&) = delete;
  DnsGuard& operator=(const DnsGuard&) = delete;

  void set_forwarding(bool on) { flags_->forwarding.store(on, std::memory_order_release); }
  bool forwarding() const { return flags_->forwarding.load(std::memory_order_acquire); }
  std::uint16_t port() const { return port_; }

 private:
  friend Result<std::unique_ptr<DnsGuard>> start_dns_guard(DnsGuardOptions options);
  DnsGuard(std::shared_ptr<GuardFlags> flags, std::uint16_t port);

  std::shared_ptr<GuardFlags> flags_;
  std::uint16_t port_;
  std::thread thread_;
};

// Binds the TCP listener, then the UDP socket on the very address the listener got, and starts the
// guard thread with forwarding off. A port in use is the error; nothing is left open then.
Result<std::unique_ptr<DnsGuard>> start_dns_guard(DnsGuardOptions options = {});

}  // namespace brivel::dns_guard
