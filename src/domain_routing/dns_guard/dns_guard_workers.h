#pragma once
// The guard's worker threads and what each one owns. Internal to the DNS guard library; the guard
// thread builds a job, and the job's worker (or the failed start) disposes of it.
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <span>
#include <vector>

#include "core/error.h"
#include "domain_routing/dns_guard/unique_fd.h"

namespace brivel::dns_guard {

// The guard's UDP socket, shared by the guard thread and the UDP workers that reply through it.
// The promise is kept when the last share closes the socket.
struct GuardUdpSocket {
  explicit GuardUdpSocket(UniqueFd socket) : fd(std::move(socket)) {}
  ~GuardUdpSocket() {
    fd.reset();
    released.set_value();
  }
  UniqueFd fd;
  std::promise<void> released;
};

// One started worker in the in-flight count: counted up by the guard thread, counted down when the
// job goes, which is the worker's last step (or the guard's when the thread does not start).
class InFlightSlot {
 public:
  explicit InFlightSlot(std::shared_ptr<std::atomic<unsigned>> count) : count_(std::move(count)) {
    count_->fetch_add(1, std::memory_order_acq_rel);
  }
  InFlightSlot(InFlightSlot&&) noexcept = default;
  InFlightSlot& operator=(InFlightSlot&&) = delete;
  ~InFlightSlot() {
    if (count_) count_->fetch_sub(1, std::memory_order_acq_rel);
  }

 private:
  std::shared_ptr<std::atomic<unsigned>> count_;
};

struct UdpForwardJob {
  InFlightSlot slot;  // first member: released last
  std::vector<std::uint8_t> query;
  sockaddr_storage client{};
  socklen_t client_size = 0;
  sockaddr_in upstream{};
  std::chrono::milliseconds upstream_timeout{};
  std::shared_ptr<GuardUdpSocket> socket;
};

struct TcpConnectionJob {
  InFlightSlot slot;  // first member: released last
  UniqueFd connection;
  sockaddr_in upstream{};
  std::chrono::milliseconds upstream_timeout{};  // also the client's read and write time-out
  bool forwarding = false;  // as read when the connection was accepted
};

void forward_dns_over_udp(UdpForwardJob job);
void serve_dns_tcp_connection(TcpConnectionJob job);
Result<std::vector<std::uint8_t>> forward_dns_over_tcp(std::span<const std::uint8_t> query,
                                                       const sockaddr_in& upstream,
                                                       std::chrono::milliseconds timeout);
// The guard's NXDOMAIN for a query whose forward failed; the failure itself is dropped.
std::vector<std::uint8_t> nxdomain_reply_after_error(std::span<const std::uint8_t> query, const Error& error);

// Runs `body` on a detached thread with a 192 KiB stack. False when the thread cannot be started;
// `body` (and all it owns) is then destroyed before returning.
bool start_detached_worker(std::move_only_function<void()> body);

}  // namespace brivel::dns_guard
