#include "domain_routing/dns_guard/dns_guard_udp.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "domain_routing/dns_guard/dns_message.h"

namespace brivel::dns_guard {
namespace {

constexpr std::size_t kBufferSize = 65536;  // a datagram of 65,535 bytes at most, page-aligned slices
// Replies read per pass: every query in flight can be answered in one, yet a flood of strays cannot
// keep the loop from its clients.
constexpr unsigned kReplyBatchesPerPass = kMaxInFlight / UdpForwarder::kBatch;
constexpr std::size_t kTypicalQuery = 512;

}  // namespace

Result<std::unique_ptr<UdpForwarder>> UdpForwarder::open(UniqueFd clients, const sockaddr_in& upstream,
                                                          std::chrono::milliseconds timeout) {
  UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!socket) return fail(Error::last_system());
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&upstream), sizeof upstream) != 0) {
    return fail(Error::last_system());
  }
  return std::unique_ptr<UdpForwarder>(new UdpForwarder(std::move(clients), std::move(socket), timeout));
}

UdpForwarder::UdpForwarder(UniqueFd clients, UniqueFd upstream, std::chrono::milliseconds timeout)
    : clients_(std::move(clients)),
      upstream_(std::move(upstream)),
      timeout_(timeout),
      query_buffers_(std::make_unique_for_overwrite<std::uint8_t[]>(kBatch * kBufferSize)),
      reply_buffers_(std::make_unique_for_overwrite<std::uint8_t[]>(kBatch * kBufferSize)) {
  for (std::size_t index = 0; index < kMaxInFlight; ++index) {
    slots_[index].wire_id = static_cast<std::uint16_t>(index);
    slots_[index].query.reserve(kTypicalQuery);
    free_[index] = static_cast<std::uint8_t>(index);
  }
}

std::optional<UdpForwarder::Clock::time_point> UdpForwarder::next_deadline() const {
  std::optional<Clock::time_point> earliest;
  if (in_flight_ == 0) return earliest;
  for (const Slot& slot : slots_) {
    if (slot.busy && (!earliest || slot.deadline < *earliest)) earliest = slot.deadline;
  }
  return earliest;
}

void UdpForwarder::take_queries(bool forwarding, unsigned others_in_flight) {
  std::array<mmsghdr, kBatch> messages{};
  std::array<iovec, kBatch> parts{};
  std::array<sockaddr_storage, kBatch> senders{};
  for (unsigned i = 0; i < kBatch; ++i) {
    parts[i] = {.iov_base = query_buffers_.get() + i * kBufferSize, .iov_len = kBufferSize - 1};
    messages[i].msg_hdr = {.msg_name = &senders[i], .msg_namelen = sizeof senders[i], .msg_iov = &parts[i],
                           .msg_iovlen = 1, .msg_control = nullptr, .msg_controllen = 0, .msg_flags = 0};
  }
  const int got = ::recvmmsg(clients_.get(), messages.data(), kBatch, MSG_DONTWAIT, nullptr);
  if (got <= 0) return;  // a failed receive only drops what it would have read
  const Clock::time_point now = Clock::now();
  for (int i = 0; i < got; ++i) {
    const sockaddr_storage& client = senders[i];
    if (!is_ip(client)) continue;
    const std::span<const std::uint8_t> query(static_cast<const std::uint8_t*>(parts[i].iov_base),
                                              messages[i].msg_len);
    // A query without an ID can never be matched to a reply: its answer is the NXDOMAIN either way.
    if (forwarding && query.size() >= 2 && in_flight_ + others_in_flight < kMaxInFlight) {
      forward(query, client, messages[i].msg_hdr.msg_namelen, now);
    } else {
      reply({}, client, messages[i].msg_hdr.msg_namelen, build_nxdomain_reply(query));
    }
  }
  send_upstream();
  flush_to_clients();
}

void UdpForwarder::forward(std::span<const std::uint8_t> query, const sockaddr_storage& client,
                           socklen_t client_size, Clock::time_point now) {
  Slot& slot = slots_[free_[free_head_]];
  free_head_ = (free_head_ + 1) % kMaxInFlight;
  ++in_flight_;
  slot.busy = true;
  // The generation above the index changes with each use, so a late reply to the slot's last query
  // does not carry the ID of this one.
  slot.wire_id = static_cast<std::uint16_t>(slot.wire_id + kMaxInFlight);
  slot.deadline = now + timeout_;
  slot.client = client;
  slot.client_size = client_size;
  slot.query.assign(query.begin(), query.end());
  slot.client_id[0] = query[0];
  slot.client_id[1] = query[1];
  slot.query[0] = static_cast<std::uint8_t>(slot.wire_id >> 8);
  slot.query[1] = static_cast<std::uint8_t>(slot.wire_id & 0xFF);
  to_send_[to_send_count_++] = static_cast<std::uint8_t>(&slot - slots_.data());
}

void UdpForwarder::send_upstream() {
  std::array<mmsghdr, kBatch> messages{};
  std::array<iovec, kBatch> parts{};
  for (unsigned i = 0; i < to_send_count_; ++i) {
    Slot& slot = slots_[to_send_[i]];
    parts[i] = {.iov_base = slot.query.data(), .iov_len = slot.query.size()};
    messages[i].msg_hdr.msg_iov = &parts[i];
    messages[i].msg_hdr.msg_iovlen = 1;
  }
  unsigned sent = 0;
  bool retried = false;
  while (sent < to_send_count_) {
    const int count = ::sendmmsg(upstream_.get(), messages.data() + sent, to_send_count_ - sent, MSG_NOSIGNAL);
    if (count > 0) {
      sent += static_cast<unsigned>(count);
      retried = false;
      continue;
    }
    if (count < 0 && errno == EINTR) continue;
    // A refusal of an earlier datagram is reported once, by this send; the next try is this query's own.
    if (count < 0 && errno == ECONNREFUSED && !retried) {
      retried = true;
      continue;
    }
    answer_nxdomain(slots_[to_send_[sent]]);  // the forward failed
    ++sent;
    retried = false;
  }
  to_send_count_ = 0;
}

void UdpForwarder::take_replies() {
  std::array<mmsghdr, kBatch> messages{};
  std::array<iovec, kBatch> parts{};
  for (unsigned batch = 0; batch < kReplyBatchesPerPass; ++batch) {
    for (unsigned i = 0; i < kBatch; ++i) {
      parts[i] = {.iov_base = reply_buffers_.get() + i * kBufferSize, .iov_len = kBufferSize - 1};
      messages[i].msg_hdr = {.msg_name = nullptr, .msg_namelen = 0, .msg_iov = &parts[i], .msg_iovlen = 1,
                             .msg_control = nullptr, .msg_controllen = 0, .msg_flags = 0};
    }
    const int got = ::recvmmsg(upstream_.get(), messages.data(), kBatch, MSG_DONTWAIT, nullptr);
    if (got < 0) {
      // The engine refused a query: it is not there, and no query in flight will be answered.
      if (errno == ECONNREFUSED) fail_all_in_flight();
      if (errno == EINTR || errno == ECONNREFUSED) continue;
      break;
    }
    for (int i = 0; i < got; ++i) {
      const std::span<std::uint8_t> message(static_cast<std::uint8_t*>(parts[i].iov_base), messages[i].msg_len);
      if (message.size() < 2) continue;
      const auto wire_id = static_cast<std::uint16_t>((message[0] << 8) | message[1]);
      Slot& slot = slots_[wire_id % kMaxInFlight];
      if (!slot.busy || slot.wire_id != wire_id || !same_question(slot.query, message)) continue;  // not ours
      message[0] = slot.query[0] = slot.client_id[0];
      message[1] = slot.query[1] = slot.client_id[1];
      if (accept_dns_reply(slot.query, message)) {
        reply(message, slot.client, slot.client_size);
        free_slot(slot);
      } else {
        answer_nxdomain(slot);
      }
    }
    flush_to_clients();
    if (got < static_cast<int>(kBatch)) break;
  }
}

void UdpForwarder::sweep(Clock::time_point now) {
  if (in_flight_ == 0) return;
  for (Slot& slot : slots_) {
    if (slot.busy && slot.deadline <= now) answer_nxdomain(slot);
  }
  flush_to_clients();
}

void UdpForwarder::fail_all_in_flight() {
  for (Slot& slot : slots_) {
    if (slot.busy) answer_nxdomain(slot);
  }
  flush_to_clients();
}

void UdpForwarder::answer_nxdomain(Slot& slot) {
  slot.query[0] = slot.client_id[0];
  slot.query[1] = slot.client_id[1];
  reply({}, slot.client, slot.client_size, build_nxdomain_reply(slot.query));
  free_slot(slot);
}

void UdpForwarder::free_slot(Slot& slot) {
  // Out of the count before the reply goes: a client that sends its next query on this answer never
  // finds the guard still counting the last one, so holding 48 queries out never meets the limit.
  slot.busy = false;
  free_[(free_head_ + kMaxInFlight - in_flight_) % kMaxInFlight] = static_cast<std::uint8_t>(&slot - slots_.data());
  --in_flight_;
}

void UdpForwarder::reply(std::span<const std::uint8_t> message, const sockaddr_storage& client,
                         socklen_t client_size, std::vector<std::uint8_t> owned) {
  if (to_clients_.count == kBatch) flush_to_clients();
  const unsigned i = to_clients_.count++;
  to_clients_.owned[i] = std::move(owned);
  if (!to_clients_.owned[i].empty()) message = to_clients_.owned[i];
  to_clients_.addresses[i] = client;
  to_clients_.parts[i] = {.iov_base = const_cast<std::uint8_t*>(message.data()), .iov_len = message.size()};
  to_clients_.messages[i].msg_hdr = {.msg_name = &to_clients_.addresses[i], .msg_namelen = client_size,
                                     .msg_iov = &to_clients_.parts[i], .msg_iovlen = 1,
                                     .msg_control = nullptr, .msg_controllen = 0, .msg_flags = 0};
}

void UdpForwarder::flush_to_clients() {
  unsigned sent = 0;
  while (sent < to_clients_.count) {
    const int count = ::sendmmsg(clients_.get(), to_clients_.messages.data() + sent, to_clients_.count - sent,
                                 MSG_NOSIGNAL);
    if (count < 0 && errno == EINTR) continue;
    // The socket is non-blocking: a full send buffer drops this reply, as any send failure does.
    sent += count > 0 ? static_cast<unsigned>(count) : 1;
  }
  for (unsigned i = 0; i < to_clients_.count; ++i) to_clients_.owned[i].clear();
  to_clients_.count = 0;
}

}  // namespace brivel::dns_guard
