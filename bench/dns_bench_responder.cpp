// A fast loopback DNS server for the DNS guard benchmark: answers every UDP query with its question
// and one A record, never NXDOMAIN, so every NXDOMAIN a client sees was made by the guard.
// Usage: dns_bench_responder PORT [THREADS]   (127.0.0.1 only; runs until killed)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>
#include <vector>

#include "domain_routing/dns_guard/dns_message.h"

namespace {

void serve(int socket) {
  std::vector<std::uint8_t> buffer(65535);
  for (;;) {
    sockaddr_storage client{};
    socklen_t size = sizeof client;
    const ssize_t got = ::recvfrom(socket, buffer.data(), 512, 0, reinterpret_cast<sockaddr*>(&client), &size);
    if (got < 0) continue;
    const std::span<const std::uint8_t> query(buffer.data(), static_cast<std::size_t>(got));
    const std::optional<brivel::dns_guard::DnsQuestion> question = brivel::dns_guard::extract_question(query);
    if (!question) continue;
    std::uint8_t* reply = buffer.data();
    std::size_t length = question->end;
    reply[2] = static_cast<std::uint8_t>(0x80 | (reply[2] & 0x01));  // QR, RD copied
    reply[3] = 0x80;                                                  // RA, NOERROR
    reply[6] = 0, reply[7] = 1, reply[8] = reply[9] = reply[10] = reply[11] = 0;
    const std::uint8_t record[] = {0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 198, 19, 0, 7};
    std::copy(std::begin(record), std::end(record), reply + length);
    length += sizeof record;
    ::sendto(socket, reply, length, 0, reinterpret_cast<const sockaddr*>(&client), size);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PORT [THREADS]\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const int threads = argc > 2 ? std::atoi(argv[2]) : 2;
  std::vector<std::thread> workers;
  for (int i = 0; i < threads; ++i) {
    const int socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(socket, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      std::perror("bind");
      return 1;
    }
    workers.emplace_back(serve, socket);
  }
  for (std::thread& worker : workers) worker.join();
}
