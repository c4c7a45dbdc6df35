/*
 * Builds DNS messages byte by byte and carries them over loopback sockets. A UDP exchange opens a
 * connected socket, sends the query as one datagram and polls for one reply; a TCP exchange
 * connects, sends the query behind its length and reads the reply's length before its body. No
 * state is shared: an exchange owns its socket, which closes when the exchange returns. Failures
 * come back as false, an empty optional or an empty descriptor.
 */
#include "domain_routing/dns_guard/dns_test_client.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>

namespace brivel::dns_guard::testing {
namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

// A stream may hand over fewer bytes than asked for, so this loops until all have come. End of
// stream (0) and errors (-1, including the time-out set in tcp_client) both give false; a size of
// 0 gives true without reading.
bool receive_exactly(int socket, std::uint8_t* into, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::recv(socket, into + got, size - got, 0);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

bool enter_private_network() {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  UniqueFd control(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  // The flags are read first so that raising IFF_UP keeps the others as they were.
  if (::ioctl(control.get(), SIOCGIFFLAGS, &request) != 0) return false;
  request.ifr_flags |= IFF_UP;
  return ::ioctl(control.get(), SIOCSIFFLAGS, &request) == 0;
}

Bytes make_query(std::uint16_t id, std::string_view name, std::uint16_t qtype, bool rd) {
  Bytes query = {static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), rd ? std::uint8_t{1} : std::uint8_t{0},
                 0, 0, 1, 0, 0, 0, 0, 0, 0};
  // Each label goes out behind its length and a zero byte ends the name: a.bc becomes 1 'a' 2 'b'
  // 'c' 0. An empty name leaves just the zero.
  while (!name.empty()) {
    const std::size_t dot = name.find('.');
    const std::string_view label = name.substr(0, dot);
    query.push_back(static_cast<std::uint8_t>(label.size()));
    query.insert(query.end(), label.begin(), label.end());
    name = dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
  }
  query.push_back(0);
  query.push_back(static_cast<std::uint8_t>(qtype >> 8));
  query.push_back(static_cast<std::uint8_t>(qtype));
  query.push_back(0);
  query.push_back(1);
  return query;
}

Bytes make_answer(const Bytes& query, std::uint8_t rcode) {
  Bytes answer = query;
  // The query must hold at least four bytes. This flag byte keeps its opcode and RD; the next is
  // replaced, so rcode 3 makes it 0x83.
  answer[2] |= 0x80;
  answer[3] = static_cast<std::uint8_t>(0x80 | rcode);
  return answer;
}

UniqueFd udp_client(std::uint16_t port) {
  UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const sockaddr_in address = loopback(port);
  ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  return socket;
}

bool send_bytes(const UniqueFd& socket, const Bytes& message) {
  return ::send(socket.get(), message.data(), message.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(message.size());
}

std::optional<Bytes> receive_datagram(const UniqueFd& socket, std::chrono::milliseconds wait) {
  pollfd entry{.fd = socket.get(), .events = POLLIN, .revents = 0};
  if (::poll(&entry, 1, static_cast<int>(wait.count())) != 1) return std::nullopt;
  // Large enough for any UDP payload, so no reply is cut off. An empty datagram gives an empty
  // message, not none.
  Bytes reply(65535);
  const ssize_t got = ::recv(socket.get(), reply.data(), reply.size(), MSG_DONTWAIT);
  if (got < 0) return std::nullopt;
  reply.resize(static_cast<std::size_t>(got));
  return reply;
}

std::optional<Bytes> udp_exchange(std::uint16_t port, const Bytes& query, std::chrono::milliseconds wait) {
  UniqueFd socket = udp_client(port);
  if (!send_bytes(socket, query)) return std::nullopt;
  return receive_datagram(socket, wait);
}

UniqueFd tcp_client(std::uint16_t port, std::chrono::milliseconds wait) {
  UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // 1500 ms becomes 1 s and 500000 us. A wait of 0 would mean no time-out at all.
  const timeval limit{.tv_sec = wait.count() / 1000, .tv_usec = (wait.count() % 1000) * 1000};
  ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const sockaddr_in address = loopback(port);
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return {};
  return socket;
}

bool send_framed(const UniqueFd& socket, const Bytes& message) {
  // A 300-byte message gets the prefix 1, 44 (256 + 44).
  Bytes framed = {static_cast<std::uint8_t>(message.size() >> 8), static_cast<std::uint8_t>(message.size())};
  framed.insert(framed.end(), message.begin(), message.end());
  return send_bytes(socket, framed);
}

std::optional<Bytes> receive_framed(const UniqueFd& socket) {
  std::uint8_t prefix[2];
  if (!receive_exactly(socket.get(), prefix, 2)) return std::nullopt;
  Bytes message(static_cast<std::size_t>((prefix[0] << 8) | prefix[1]));
  if (!receive_exactly(socket.get(), message.data(), message.size())) return std::nullopt;
  return message;
}

std::optional<Bytes> tcp_exchange(std::uint16_t port, const Bytes& query) {
  UniqueFd socket = tcp_client(port);
  if (!socket || !send_framed(socket, query)) return std::nullopt;
  return receive_framed(socket);
}

bool closed_without_data(const UniqueFd& socket) {
  std::uint8_t byte;
  // Blocks until a byte, a close or the read time-out. A time-out gives false, since the
  // connection is then still open; a byte that arrives is consumed and also gives false.
  const ssize_t n = ::recv(socket.get(), &byte, 1, 0);
  return n == 0 || (n < 0 && (errno == ECONNRESET || errno == EPIPE));
}

}  // namespace brivel::dns_guard::testing
