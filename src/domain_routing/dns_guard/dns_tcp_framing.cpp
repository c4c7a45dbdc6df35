#include "domain_routing/dns_guard/dns_tcp_framing.h"

#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>

namespace brivel::dns_guard {
namespace {

Result<void> receive_exactly(int socket, std::uint8_t* into, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::recv(socket, into + got, size - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n == 0) {
      return fail("Соединение закрылось посреди сообщения DNS");
    } else if (errno != EINTR) {
      return fail(Error::last_system());
    }
  }
  return {};
}

}  // namespace

Result<std::vector<std::uint8_t>> read_tcp_dns_message(int socket) {
  std::uint8_t prefix[2];
  if (Result<void> read = receive_exactly(socket, prefix, sizeof prefix); !read) {
    return fail(read.error());
  }
  std::vector<std::uint8_t> message(static_cast<std::size_t>((prefix[0] << 8) | prefix[1]));
  if (Result<void> read = receive_exactly(socket, message.data(), message.size()); !read) {
    return fail(read.error());
  }
  return message;
}

Result<void> write_tcp_dns_message(int socket, std::span<const std::uint8_t> message) {
  if (message.size() > kMaxTcpDnsMessage) return fail("Сообщение DNS по TCP длиннее 65535 байт");
  std::vector<std::uint8_t> framed;
  framed.reserve(message.size() + 2);
  framed.push_back(static_cast<std::uint8_t>(message.size() >> 8));
  framed.push_back(static_cast<std::uint8_t>(message.size() & 0xFF));
  framed.insert(framed.end(), message.begin(), message.end());
  std::size_t sent = 0;
  while (sent < framed.size()) {
    const ssize_t n = ::send(socket, framed.data() + sent, framed.size() - sent, MSG_NOSIGNAL);
    if (n >= 0) {
      sent += static_cast<std::size_t>(n);
    } else if (errno != EINTR) {
      return fail(Error::last_system());
    }
  }
  return {};
}

}  // namespace brivel::dns_guard
