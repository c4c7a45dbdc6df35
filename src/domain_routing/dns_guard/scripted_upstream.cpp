/*
 * Runs a loopback DNS server whose answers come from a callback. One server thread polls both
 * sockets: it answers UDP itself from a list of replies waiting for their time, and hands each
 * accepted TCP connection to a thread of its own. The mutex guards the held and stopping flags and
 * the list of threads; the condition variable wakes the TCP threads, while the UDP loop rereads
 * the flags every round. The callback runs on all these threads, possibly at once, so any state it
 * captures needs its own protection.
 */
#include "domain_routing/dns_guard/scripted_upstream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace brivel::dns_guard::testing {
namespace {

sockaddr_in upstream_address(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

}  // namespace

ScriptedUpstream::ScriptedUpstream(UpstreamScript script, std::uint16_t port) : script_(std::move(script)) {
  // A free TCP port may be taken for UDP by someone else: try a few.
  for (int attempt = 0; attempt < 50 && !udp_; ++attempt) {
    // On a retry this assignment closes the previous attempt's listener, so the kernel can pick
    // another port.
    listener_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int on = 1;
    ::setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address = upstream_address(port);
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_.get(), 256) != 0) {
      throw std::runtime_error(std::string("upstream cannot listen: ") + std::strerror(errno));
    }
    // With port 0 the kernel has chosen the TCP port by now; reading it back makes the UDP bind
    // below ask for the same one.
    socklen_t size = sizeof address;
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &size);
    UniqueFd udp(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (::bind(udp.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      udp_ = std::move(udp);
      port_ = ntohs(address.sin_port);
    } else if (port != 0) {
      // A fixed port would fail the same way on each attempt, so only port 0 is retried.
      throw std::runtime_error(std::string("upstream cannot bind udp: ") + std::strerror(errno));
    }
  }
  if (!udp_) throw std::runtime_error("upstream found no free port");
  // Started last, because serve() uses both sockets at once and a throw above must leave no thread
  // to join.
  server_ = std::thread([this] { serve(); });
}

ScriptedUpstream::~ScriptedUpstream() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  // Only the server thread adds connection threads, so once it has ended the list is complete.
  server_.join();
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(mutex_);
    // The threads are joined outside the lock because they may need the mutex to see stopping_.
    // One still waiting for its query is not woken by changed_; its read time-out ends it.
    connections.swap(connections_);
  }
  for (std::thread& connection : connections) connection.join();
}

void ScriptedUpstream::hold() {
  std::lock_guard lock(mutex_);
  held_ = true;
}

void ScriptedUpstream::release() {
  {
    std::lock_guard lock(mutex_);
    held_ = false;
  }
  changed_.notify_all();
}

bool ScriptedUpstream::wait_until_due(std::chrono::steady_clock::time_point due) {
  std::unique_lock lock(mutex_);
  // The delay and the hold are waited for in turn, so a hold() that comes during the delay still
  // catches the reply. Stopping ends both waits.
  changed_.wait_until(lock, due, [this] { return stopping_; });
  changed_.wait(lock, [this] { return stopping_ || !held_; });
  return !stopping_;
}

void ScriptedUpstream::serve() {
  std::vector<PendingReply> pending;
  Bytes buffer(65535);
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    bool held;
    {
      std::lock_guard lock(mutex_);
      // UDP replies still pending are dropped when stopping.
      if (stopping_) return;
      held = held_;
    }
    // Send what is due.
    if (!held) {
      std::erase_if(pending, [&](const PendingReply& entry) {
        if (entry.due > now) return false;
        ::sendto(udp_.get(), entry.reply.data(), entry.reply.size(), 0,
                 reinterpret_cast<const sockaddr*>(entry.client.data()),
                 static_cast<socklen_t>(entry.client.size()));
        return true;
      });
    }
    pollfd watched[2] = {{.fd = udp_.get(), .events = POLLIN, .revents = 0},
                         {.fd = listener_.get(), .events = POLLIN, .revents = 0}};
    // The time-out bounds how late a change is noticed: about 20 ms for stopping when nothing is
    // pending, about 2 ms for a reply that falls due or is released.
    if (::poll(watched, 2, pending.empty() ? 20 : 2) <= 0) continue;
    if (watched[0].revents != 0) {
      sockaddr_storage client{};
      socklen_t size = sizeof client;
      // MSG_DONTWAIT keeps the loop from blocking if the wake-up brought no datagram after all.
      const ssize_t got = ::recvfrom(udp_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&client), &size);
      if (got >= 0) {
        const Bytes query(buffer.begin(), buffer.begin() + got);
        // Counted before the script is asked, so queries met with silence count too.
        ++udp_queries_;
        if (std::optional<Bytes> reply = script_.reply(query)) {
          const auto* raw = reinterpret_cast<const std::uint8_t*>(&client);
          // The client's address is kept at its real length, as sendto needs it. The delay runs
          // from the moment the script has answered.
          pending.push_back({std::move(*reply), std::vector<std::uint8_t>(raw, raw + size),
                             std::chrono::steady_clock::now() + script_.delay});
        }
      }
    }
    if (watched[1].revents != 0) {
      UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (connection) {
        std::lock_guard lock(mutex_);
        // The lambda is mutable because it moves the descriptor out of its own capture. The
        // connection thus closes when serve_tcp returns, which handles one query at most.
        connections_.emplace_back([this, c = std::move(connection)]() mutable { serve_tcp(std::move(c)); });
      }
    }
  }
}

void ScriptedUpstream::serve_tcp(UniqueFd connection) {
  const timeval limit{.tv_sec = 5, .tv_usec = 0};
  ::setsockopt(connection.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::optional<Bytes> query = receive_framed(connection);
  if (!query) return;
  ++tcp_queries_;
  std::optional<Bytes> reply = script_.reply(*query);
  if (!wait_until_due(std::chrono::steady_clock::now() + script_.delay)) return;
  if (!reply) {
    // Silence: keep the connection open until the test ends.
    std::unique_lock lock(mutex_);
    // release() notifies the same variable, so the predicate is what keeps this waiting. The
    // client sees an open connection with no bytes, not an end of stream.
    changed_.wait(lock, [this] { return stopping_; });
    return;
  }
  if (script_.raw_tcp) {
    send_bytes(connection, *reply);
  } else {
    send_framed(connection, *reply);
  }
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the clock, so it runs at least once even with a limit of 0.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace brivel::dns_guard::testing
