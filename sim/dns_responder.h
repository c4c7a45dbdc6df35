/*
 * Runs a one-socket UDP server in which the constructor binds and starts a thread, and serve()
 * loops over poll, receive, answer() and send. The answer table stays unchanged after
 * construction, so the thread reads it without a lock; the stop flag and the query count are
 * atomic because both threads touch them. Callers read port() to learn where to send queries.
 */
#pragma once
// TestDnsResponder: a tiny authoritative DNS server on 127.0.0.1 and a free UDP port, for tests
// that run the real dig through the simulated Mac. It answers A queries from its table (other names
// get NXDOMAIN) on its own thread until destroyed. Tests only.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace brivel::sim {

class TestDnsResponder {
 public:
  explicit TestDnsResponder(std::map<std::string, std::vector<std::string>> answers) : answers_(std::move(answers)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port in the address is still zero, so the kernel picks a free one and getsockname reads
    // it back. If either call fails, port_ stays 0 and serve() returns at once.
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port_ = ntohs(address.sin_port);
    }
    // Started last, since serve() reads fd_ and port_ without synchronisation.
    thread_ = std::thread([this] { serve(); });
  }
  ~TestDnsResponder() {
    // The order matters: the flag ends the loop, join waits for it, and only then is the
    // descriptor closed, so the thread cannot poll a number already reused elsewhere.
    stop_ = true;
    thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  // The thread holds this object's address, so the object must not be copied or moved.
  TestDnsResponder(const TestDnsResponder&) = delete;
  TestDnsResponder& operator=(const TestDnsResponder&) = delete;

  std::uint16_t port() const { return port_; }  // 0 when the socket could not be bound
  int queries() const { return queries_; }

 private:
  void serve() {
    std::vector<unsigned char> packet(512);
    while (!stop_ && port_ != 0) {
      pollfd ready{fd_, POLLIN, 0};
      // The 50 ms timeout bounds how long the destructor waits for an idle thread to see stop_.
      if (::poll(&ready, 1, 50) <= 0) continue;
      sockaddr_in peer{};
      socklen_t peer_length = sizeof peer;
      ssize_t got = ::recvfrom(fd_, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&peer), &peer_length);
      // A DNS header takes 12 bytes; shorter datagrams and receive errors (-1) are dropped
      // uncounted.
      if (got < 12) continue;
      ++queries_;
      std::vector<unsigned char> reply = answer(std::vector<unsigned char>(packet.begin(), packet.begin() + got));
      if (!reply.empty()) ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&peer), peer_length);
    }
  }

  std::vector<unsigned char> answer(const std::vector<unsigned char>& query) const {
    std::string name;
    std::size_t at = 12;
    // Joins the length-prefixed labels with dots. For a.test the bytes are 1 a 4 t e s t 0, so at
    // goes 12, 14, 19 and stops on the zero.
    while (at < query.size() && query[at] != 0) {
      std::size_t length = query[at];
      if (at + 1 + length > query.size()) return {};
      if (!name.empty()) name += '.';
      name.append(reinterpret_cast<const char*>(&query[at + 1]), length);
      at += 1 + length;
    }
    // Five bytes must remain: the closing zero, two of type and two of class. For a.test the
    // question ends at 24.
    if (at + 5 > query.size()) return {};
    const std::size_t question_end = at + 5;
    const bool is_a = query[at + 1] == 0 && query[at + 2] == 1;
    auto found = answers_.find(name);
    std::vector<unsigned char> reply(query.begin(), query.begin() + static_cast<std::ptrdiff_t>(question_end));
    reply[2] = 0x84 | (query[2] & 0x01);  // response, authoritative, recursion desired as asked
    reply[3] = found == answers_.end() ? 0x03 : 0x00;
    // The counts are cleared because the reply is cut after the question, dropping extra records
    // such as EDNS that the query's header may still count.
    reply[6] = 0;
    reply[7] = 0;
    reply[8] = reply[9] = reply[10] = reply[11] = 0;
    // A known name asked for another type gets an empty success, not NXDOMAIN.
    if (found == answers_.end() || !is_a) return reply;
    reply[7] = static_cast<unsigned char>(found->second.size());
    for (const std::string& text : found->second) {
      in_addr address{};
      ::inet_pton(AF_INET, text.c_str(), &address);
      const auto* bytes = reinterpret_cast<const unsigned char*>(&address.s_addr);
      // 0xC00C points back to the name at offset 12; then come type A, class IN, a TTL of 60
      // seconds and four address bytes, already in network order.
      const unsigned char record[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, bytes[0], bytes[1], bytes[2], bytes[3]};
      reply.insert(reply.end(), std::begin(record), std::end(record));
    }
    return reply;
  }

  std::map<std::string, std::vector<std::string>> answers_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> queries_{0};
  std::thread thread_;
};

}  // namespace brivel::sim
