#pragma once
// The DNS guard's UDP forwarding, done on the guard thread itself: one long-lived socket connected to
// the engine carries every forwarded query, each under an ID of its own slot (64 slots, one per query
// in flight); a reply is matched by that ID, given back the client's ID and checked as before. Queries
// and replies move in bounded batches (recvmmsg, sendmmsg). A query not answered within the upstream
// time-out gets the guard's NXDOMAIN from the sweep. Internal to the DNS guard library.
// Owned and used by the guard thread only.
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/error.h"
#include "domain_routing/dns_guard/dns_guard.h"
#include "platform/unique_fd.h"

namespace brivel::dns_guard {

using platform::UniqueFd;

// The only peers the guard answers: IPv4 and IPv6.
inline bool is_ip(const sockaddr_storage& peer) { return peer.ss_family == AF_INET || peer.ss_family == AF_INET6; }

class UdpForwarder {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kBatch = 16;

  // `clients`: the guard's bound, non-blocking UDP socket. Opens the upstream socket (127.0.0.1, a
  // system-chosen port, connected to `upstream`).
  static Result<std::unique_ptr<UdpForwarder>> open(UniqueFd clients, const sockaddr_in& upstream,
                                                    std::chrono::milliseconds timeout);
  UdpForwarder(const UdpForwarder&) = delete;
  UdpForwarder& operator=(const UdpForwarder&) = delete;

  int client_socket() const { return clients_.get(); }
  int upstream_socket() const { return upstream_.get(); }
  unsigned in_flight() const { return in_flight_; }
  // When the sweep next has work; none while nothing is in flight.
  std::optional<Clock::time_point> next_deadline() const;

  // One batch of client queries: each is forwarded while `forwarding` is set and fewer than 64 are in
  // flight with `others_in_flight` (the TCP connections) counted in; else answered with NXDOMAIN.
  void take_queries(bool forwarding, unsigned others_in_flight);
  // The upstream's replies waiting, a few batches at most: each goes to its client, or its NXDOMAIN.
  void take_replies();
  // NXDOMAIN for every query whose time is up.
  void sweep(Clock::time_point now);

 private:
  struct Slot {
    bool busy = false;
    std::uint16_t wire_id = 0;    // the ID the upstream sees: a generation count above the slot's index
    std::uint8_t client_id[2]{};  // the query's own ID, given back to the reply
    Clock::time_point deadline{};
    sockaddr_storage client{};
    socklen_t client_size = 0;
    std::vector<std::uint8_t> query;  // as sent upstream, under wire_id
  };
  // Replies to clients gathered for one sendmmsg; each points at an upstream buffer or at `owned`.
  struct ToClients {
    std::array<mmsghdr, kBatch> messages{};
    std::array<iovec, kBatch> parts{};
    std::array<sockaddr_storage, kBatch> addresses{};
    std::array<std::vector<std::uint8_t>, kBatch> owned;
    unsigned count = 0;
  };

  UdpForwarder(UniqueFd clients, UniqueFd upstream, std::chrono::milliseconds timeout);
  void forward(std::span<const std::uint8_t> query, const sockaddr_storage& client, socklen_t client_size,
               Clock::time_point now);
  void send_upstream();
  void answer_nxdomain(Slot& slot);
  void reply(std::span<const std::uint8_t> message, const sockaddr_storage& client, socklen_t client_size,
             std::vector<std::uint8_t> owned = {});
  void flush_to_clients();
  void free_slot(Slot& slot);
  void fail_all_in_flight();

  UniqueFd clients_;
  UniqueFd upstream_;
  const std::chrono::milliseconds timeout_;
  std::array<Slot, kMaxInFlight> slots_;
  // Free slots, the longest free first, so a slot's ID comes back as rarely as can be.
  std::array<std::uint8_t, kMaxInFlight> free_{};
  unsigned free_head_ = 0;
  unsigned in_flight_ = 0;
  // Slots taken in this batch, to go upstream in one sendmmsg.
  std::array<std::uint8_t, kBatch> to_send_{};
  unsigned to_send_count_ = 0;
  ToClients to_clients_;
  // kBatch datagrams of up to 65,535 bytes each way; untouched pages cost no memory.
  std::unique_ptr<std::uint8_t[]> query_buffers_;
  std::unique_ptr<std::uint8_t[]> reply_buffers_;
};

}  // namespace brivel::dns_guard
