/*
 * Encodes route table changes as macOS routing messages and carries them over Unix datagram
 * sockets that live as files in one folder of the sysroot. That folder is what senders and
 * listeners share: RouteListener::open binds a uniquely named socket there, and send_route_message
 * walks the folder and sends the same bytes to each socket it finds. The sender treats the bytes
 * as opaque, so it carries the output of route_message and hand-made input alike. A listener must
 * be open before a message is sent, since nothing is kept for later ones.
 */
#include "sim/route_socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <fmt/core.h>

#include "sim/routes.h"

namespace brivel::sim {
namespace {

// Least significant byte first, whatever the host's byte order. Indexing doesn't grow the string,
// so it must already hold at + 2 bytes.
void put16(std::string& bytes, std::size_t at, std::uint32_t value) {
  bytes[at] = static_cast<char>(value & 0xff);
  bytes[at + 1] = static_cast<char>((value >> 8) & 0xff);
}

void put32(std::string& bytes, std::size_t at, std::uint32_t value) {
  put16(bytes, at, value & 0xffff);
  put16(bytes, at + 2, value >> 16);
}

// sockaddr_in as macOS lays it out: sin_len, sin_family (AF_INET = 2), port, address in network order.
std::string sockaddr_in_bytes(std::uint32_t address) {
  std::string bytes(16, '\0');
  bytes[0] = 16;
  bytes[1] = 2;
  // Most significant byte first: 0x0a080102 becomes 10, 8, 1, 2 at offsets 4 to 7. The port bytes
  // before them stay zero.
  for (int i = 0; i < 4; ++i) bytes[4 + i] = static_cast<char>((address >> (24 - 8 * i)) & 0xff);
  return bytes;
}

// Letters are case-sensitive and unlisted ones add nothing: "UGScg" gives 0x1 | 0x2 | 0x800 |
// 0x10000 = 0x10803.
int route_flags(std::string_view letters) {
  static constexpr std::pair<char, int> kBits[] = {{'U', kRtfUp},         {'G', kRtfGateway},  {'H', kRtfHost},
                                                   {'R', kRtfReject},     {'S', kRtfStatic},   {'c', kRtfPrcloning},
                                                   {'I', kRtfIfscope}};
  int flags = 0;
  for (const auto& [letter, bit] : kBits) {
    if (letters.find(letter) != std::string_view::npos) flags |= bit;
  }
  return flags;
}

bool fill_unix_address(const std::filesystem::path& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  // A path that exactly fills sun_path is refused too, so a zero byte from the memset always ends
  // the copied text.
  if (path.native().size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.native().size());
  return true;
}

}  // namespace

std::filesystem::path route_socket_folder(const std::filesystem::path& sysroot) { return sysroot / ".sim" / "route-socket"; }

std::string route_message(std::uint8_t type, const Route& route, pid_t pid, int seq) {
  const Prefix prefix = parse_prefix(route.destination).value_or(Prefix{});
  std::string addresses = sockaddr_in_bytes(prefix.address);
  int addrs = kRtaDst;
  // Addresses must be appended in ascending bit order (0x1, 0x2, 0x4), because a reader finds each
  // one by walking the bits of rtm_addrs. A gateway that isn't IPv4 gets neither bytes nor a bit.
  if (std::optional<std::uint32_t> gateway = parse_address(route.gateway)) {
    addresses += sockaddr_in_bytes(*gateway);
    addrs |= kRtaGateway;
  }
  if (route.flags.find('H') == std::string::npos) {
    addresses += sockaddr_in_bytes(prefix.mask());
    addrs |= kRtaNetmask;
  }
  std::string bytes(kRtMsghdrSize, '\0');
  // The length counts header and addresses: 92 + 3 * 16 = 140 for a network route with an IPv4
  // gateway, 124 for such a host route.
  put16(bytes, 0, static_cast<std::uint32_t>(kRtMsghdrSize + addresses.size()));
  bytes[2] = static_cast<char>(kRtmVersion);
  bytes[3] = static_cast<char>(type);
  put16(bytes, 4, interface_index(route.interface));
  put32(bytes, 8, static_cast<std::uint32_t>(route_flags(route.flags)));
  put32(bytes, 12, static_cast<std::uint32_t>(addrs));
  put32(bytes, 16, static_cast<std::uint32_t>(pid));
  put32(bytes, 20, static_cast<std::uint32_t>(seq));
  return bytes + addresses;
}

void send_route_message(const std::filesystem::path& sysroot, std::string_view bytes) {
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return;
  std::error_code ec;
  // With ec, a missing folder ends the loop at once instead of throwing.
  for (const auto& entry : std::filesystem::directory_iterator(route_socket_folder(sysroot), ec)) {
    struct stat info {};
    // Only sockets: sendto follows a link, and nothing but a listener belongs here.
    if (::lstat(entry.path().c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) continue;
    sockaddr_un address{};
    if (!fill_unix_address(entry.path(), address)) continue;
    // Only ECONNREFUSED removes the file; a full queue fails at once on this non-blocking socket
    // and leaves the listener in place.
    if (::sendto(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address),
                 sizeof address) < 0 &&
        errno == ECONNREFUSED) {
      ::unlink(entry.path().c_str());  // its listener is gone
    }
  }
  ::close(fd);
}

Result<RouteListener> RouteListener::open(const std::filesystem::path& sysroot) {
  static std::atomic<int> counter{0};
  const std::filesystem::path folder = route_socket_folder(sysroot);
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail(Error::system(ec.value(), " at path " + folder.string()));
  // The process id separates running processes, the counter the listeners within one.
  const std::filesystem::path path = folder / fmt::format("{}-{}.sock", ::getpid(), counter++);
  sockaddr_un address{};
  if (!fill_unix_address(path, address)) return fail(fmt::format("Слишком длинный путь сокета {}", path.string()));
  platform::UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return fail(Error::last_system());
  ::unlink(path.c_str());
  // The unlink above clears a leftover file of the same name, on which bind would fail with
  // EADDRINUSE.
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return fail(Error::last_system(" at path " + path.string()));
  }
  return RouteListener(std::move(fd), path);
}

RouteListener::~RouteListener() {
  // A moved-from listener is destroyed too, so the file goes only with the object that still holds
  // the descriptor.
  if (fd_) ::unlink(path_.c_str());
}

std::string RouteListener::receive() const {
  char buffer[2048];
  // One recv takes one datagram and cuts it at 2048 bytes. Errors and empty datagrams also come
  // back as empty text.
  const ssize_t got = ::recv(fd_.get(), buffer, sizeof buffer, MSG_DONTWAIT);
  return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : std::string();
}

}  // namespace brivel::sim
