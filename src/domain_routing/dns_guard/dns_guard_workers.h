#pragma once
// What the guard's worker threads do (TCP connections; UDP stays on the guard thread) and what each task
// owns. Internal to the DNS guard library; the guard thread builds a task, and the worker that runs it
// (or the failed start) disposes of it.
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/error.h"
#include "platform/unique_fd.h"

namespace brivel::dns_guard {

using platform::UniqueFd;

// One task in the in-flight count: counted up by the guard thread, counted down when the task goes,
// which is its worker's last step with it (or the guard's when no thread can take it), or earlier by
// release().
class InFlightSlot {
 public:
  explicit InFlightSlot(std::shared_ptr<std::atomic<unsigned>> count) : count_(std::move(count)) {
    count_->fetch_add(1, std::memory_order_acq_rel);
  }
  InFlightSlot(InFlightSlot&&) noexcept = default;
  InFlightSlot& operator=(InFlightSlot&&) = delete;
  ~InFlightSlot() { release(); }
  void release() {
    if (count_) count_->fetch_sub(1, std::memory_order_acq_rel);
    count_.reset();
  }

 private:
  std::shared_ptr<std::atomic<unsigned>> count_;
};

struct TcpConnectionJob {
  InFlightSlot slot;  // first member: released last
  UniqueFd connection;
  sockaddr_in upstream{};
  std::chrono::milliseconds upstream_timeout{};  // also the deadline for the client's query, and for the reply
  bool forwarding = false;  // as read when the connection was accepted
};

// What the guard hands to a worker thread.
using WorkerTask = TcpConnectionJob;

void serve_dns_tcp_connection(TcpConnectionJob job);
Result<std::vector<std::uint8_t>> forward_dns_over_tcp(std::span<const std::uint8_t> query,
                                                       const sockaddr_in& upstream,
                                                       std::chrono::milliseconds timeout);
// The guard's NXDOMAIN for a query whose forward failed; the failure itself is dropped.
std::vector<std::uint8_t> nxdomain_reply_after_error(std::span<const std::uint8_t> query, const Error& error);

}  // namespace brivel::dns_guard
