/*
 * Asks a running tunnel for its peers' endpoints over a Unix socket and returns the distinct IPv4
 * addresses. read_amnezia_endpoint checks the interface name and narrows the deadline; exchange
 * then checks the folder, connects, checks the peer's uid, sends the request and feeds what it
 * receives to AmneziaAnswerReader until that yields a result or an error. The socket is
 * non-blocking and every retry loop checks the operation context, so a cancel or a passed deadline
 * ends the wait.
 */
#include "network/amnezia_endpoint.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

#include <fmt/core.h>

#include "control/operation_context.h"
#include "core/text.h"
#include "network/ipv4.h"
#include "platform/process_facts.h"
#include "platform/sysroot_files.h"
#include "platform/system_path.h"
#include "platform/unique_fd.h"

namespace brivel::network {
namespace {

using platform::UniqueFd;

constexpr auto kPoll = std::chrono::milliseconds(20);
constexpr std::size_t kMaxSocketPath = 103;
constexpr std::string_view kRequest = "get=1\n\n";
constexpr std::string_view kEndpointKey = "endpoint=";
constexpr char kBadEndpoint[] = "Некорректный адрес сервера Amnezia";

// The name becomes part of a path, so only utun and at least one digit pass: utun4 does, while
// utun, utun4a and utun4/../x do not.
bool is_tunnel_interface(std::string_view interface) {
  if (!interface.starts_with("utun") || interface.size() == 4) return false;
  return interface.substr(4).find_first_not_of("0123456789") == std::string_view::npos;
}

bool is_decimal_port(std::string_view text, std::uint16_t& port) {
  // Five digits keep the value below 100000, so the sum cannot overflow before the range check.
  // The port is written only on success.
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string_view::npos) return false;
  unsigned value = 0;
  for (char digit : text) value = value * 10 + static_cast<unsigned>(digit - '0');
  if (value > 65535) return false;
  port = static_cast<std::uint16_t>(value);
  return true;
}

bool unsupported_ipv4(Ipv4Address address) {
  const std::uint8_t first = address.octet(0);
  return address.value == 0 || address.value == 0xFFFFFFFFu || first == 127 || (first >= 224 && first <= 239);
}

// The folder, looked at without following a link: a root-owned directory that only root may change.
Result<UniqueFd> open_socket_folder(const std::filesystem::path& folder) {
  Result<struct stat> seen = platform::status_of_entry(folder);
  if (!seen) return fail(seen.error());
  const auto unsafe = [] { return fail("Небезопасные права канала AmneziaWG"); };
  // Mode 0775 fails on the group's write bit and 0757 on the others' bit; 0755 passes if root is
  // the owner.
  if (!S_ISDIR(seen->st_mode) || seen->st_uid != 0 || (seen->st_mode & (S_IWGRP | S_IWOTH)) != 0) return unsafe();
  Result<UniqueFd> opened = platform::open_path(folder, O_PATH | O_DIRECTORY | O_NOFOLLOW);
  if (!opened) return fail(opened.error());
  struct stat held {};
  if (::fstat(opened->get(), &held) != 0) return fail(Error::last_system());
  // Swapped between the look and the open: judge what was opened, never a name.
  if (held.st_dev != seen->st_dev || held.st_ino != seen->st_ino) return unsafe();
  return std::move(*opened);
}

Result<void> connect_socket(int fd, const sockaddr_un& address) {
  for (;;) {
    if (Result<void> checked = control::check_operation(); !checked) return checked;
    // When an earlier attempt has completed in the meantime, a repeated connect reports EISCONN,
    // which is success here.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 || errno == EISCONN) {
      return {};
    }
    // These mean "not yet"; on a non-blocking Unix socket EAGAIN is a full backlog at the
    // listener. Any other errno is final.
    if (errno != EINPROGRESS && errno != EALREADY && errno != EAGAIN && errno != EINTR) {
      return fail(Error::last_system());
    }
    if (Result<void> paused = control::sleep_cancellable(kPoll); !paused) return paused;
  }
}

Result<void> send_request(int fd) {
  std::string_view left = kRequest;
  while (!left.empty()) {
    if (Result<void> checked = control::check_operation(); !checked) return checked;
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; otherwise SIGPIPE could end
    // the process.
    const ssize_t sent = ::send(fd, left.data(), left.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      left.remove_prefix(static_cast<std::size_t>(sent));
    } else if (sent == 0) {
      return fail("AmneziaWG закрыл канал");
    } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      if (Result<void> paused = control::sleep_cancellable(kPoll); !paused) return paused;
    } else {
      return fail(Error::last_system());
    }
  }
  return {};
}

Result<AmneziaEndpoints> read_answer(int fd) {
  AmneziaAnswerReader reader;
  char buffer[kMaxAmneziaLine];
  for (;;) {
    if (Result<void> checked = control::check_operation(); !checked) return fail(checked.error());
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    // Success comes only from the reader at the empty line, so a close before that means a
    // truncated answer, even if endpoints were already seen.
    if (got == 0) return fail("AmneziaWG закрыл канал до завершения ответа");
    if (got < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return fail(Error::last_system());
      if (Result<void> paused = control::sleep_cancellable(kPoll); !paused) return fail(paused.error());
      continue;
    }
    Result<std::optional<AmneziaEndpoints>> fed = reader.feed(std::string_view(buffer, static_cast<std::size_t>(got)));
    if (!fed) return fail(fed.error());
    if (*fed) return std::move(**fed);
  }
}

Result<AmneziaEndpoints> exchange(std::string_view interface) {
  const std::string name = fmt::format("{}.sock", interface);
  const std::string mac_path = fmt::format("{}/{}", kAmneziaSocketFolder, name);
  Result<UniqueFd> folder = open_socket_folder(platform::system_path(std::string(kAmneziaSocketFolder)));
  if (!folder) return fail(folder.error());
  // Limits the path by its macOS name: the folder takes 18 characters, the slash 1 and ".sock" 5,
  // which leaves 79 for the interface.
  if (mac_path.size() > kMaxSocketPath) return fail("Слишком длинный путь канала AmneziaWG");

  // Socket and connect failures get this text, while failures after the peer check get another, so
  // the message tells which stage was reached.
  const auto not_connected = [](Error cause) {
    return fail(std::move(cause).context("Не удалось прочитать адрес сервера работающей Amnezia"));
  };
  // Through the folder already checked, so no link in the path can move the socket elsewhere.
  const std::string through = fmt::format("/proc/self/fd/{}/{}", folder->get(), name);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // An equal length is refused too: the last byte must stay zero to end the path, and the zeroed
  // address supplies it.
  if (through.size() >= sizeof address.sun_path) return fail("Слишком длинный путь канала AmneziaWG");
  std::memcpy(address.sun_path, through.data(), through.size());
  UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket) return not_connected(Error::last_system());
  if (Result<void> connected = connect_socket(socket.get(), address); !connected) {
    return not_connected(connected.error());
  }

  Result<platform::PeerIdentity> peer = platform::peer_identity(socket.get());
  if (!peer) return fail(peer.error());
  // Checked before the request goes out, so no answer from a peer of another uid is ever parsed.
  if (peer->uid != 0) return fail("Канал AmneziaWG не принадлежит системному обработчику");

  Result<AmneziaEndpoints> answer = [&]() -> Result<AmneziaEndpoints> {
    if (Result<void> sent = send_request(socket.get()); !sent) return fail(sent.error());
    return read_answer(socket.get());
  }();
  if (!answer) return fail(answer.error().context("Не удалось определить сервер Amnezia"));
  return answer;
}

}  // namespace

Result<std::string> parse_amnezia_endpoint(std::string_view value) {
  if (!text::is_valid_utf8(value)) return fail(kBadEndpoint);
  // The last colon separates the port, so the colons inside a bracketed IPv6 address stay in the
  // host: "[2001:db8::1]:51820" gives port 51820.
  const std::size_t colon = value.rfind(':');
  std::uint16_t port = 0;
  if (colon == std::string_view::npos || !is_decimal_port(value.substr(colon + 1), port)) return fail(kBadEndpoint);
  const std::string_view host = value.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    in6_addr ipv6{};
    const std::string inner(host.substr(1, host.size() - 2));
    if (::inet_pton(AF_INET6, inner.c_str(), &ipv6) == 1) {
      return fail("IPv6-сервер Amnezia пока не поддерживается совместным режимом");
    }
    return fail(kBadEndpoint);
  }
  const std::optional<Ipv4Address> address = parse_ipv4(host);
  if (!address) return fail(kBadEndpoint);
  // Port 0 is a valid decimal port above, so it is refused here, with the "unsupported" text.
  if (unsupported_ipv4(*address) || port == 0) return fail("Неподдерживаемый адрес сервера Amnezia");
  return address->to_string();
}

Result<std::optional<AmneziaEndpoints>> AmneziaAnswerReader::feed(std::string_view bytes) {
  // Counts every byte fed, including lines already taken out of pending_, so endless short lines
  // also reach the limit.
  total_ += bytes.size();
  if (total_ > kMaxAmneziaAnswer) return fail("Ответ AmneziaWG превышает допустимый размер");
  pending_.append(bytes);
  std::size_t start = 0;
  for (std::size_t end; (end = pending_.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string_view line = std::string_view(pending_).substr(start, end - start);
    // The overlong line stays at the front of pending_, where the size check after the loop
    // refuses it.
    if (line.size() > kMaxAmneziaLine) break;
    Result<std::optional<AmneziaEndpoints>> taken = take_line(line);
    // An error or a finished answer ends the reading at once; bytes behind the empty line are not
    // looked at.
    if (!taken || *taken) return taken;
  }
  pending_.erase(0, start);
  // A line still open past the limit can never become acceptable.
  if (pending_.size() > kMaxAmneziaLine) return fail("Строка ответа AmneziaWG превышает допустимый размер");
  return std::nullopt;
}

Result<std::optional<AmneziaEndpoints>> AmneziaAnswerReader::take_line(std::string_view line) {
  if (line.empty()) {
    // The empty line completes the answer only if an endpoint and "errno=0" both came before it,
    // in either order.
    if (endpoints_.empty() || !errno_zero_) return fail("AmneziaWG не подтвердил адрес сервера");
    return std::optional<AmneziaEndpoints>(std::move(endpoints_));
  }
  if (line.size() > kEndpointKey.size() - 1 && line.starts_with(kEndpointKey)) {
    Result<std::string> address = parse_amnezia_endpoint(line.substr(kEndpointKey.size()));
    if (!address) return fail(address.error());
    // The port is already dropped, so two peers at one address with different ports give one
    // entry.
    endpoints_.insert(std::move(*address));
  } else if (line.starts_with("errno=")) {
    // The whole line must match, so "errno=0" followed by a carriage return is refused as well.
    if (line != "errno=0") return fail("AmneziaWG отклонил чтение состояния");
    errno_zero_ = true;
  }
  return std::nullopt;
}

Result<AmneziaEndpoints> read_amnezia_endpoint(std::string_view interface) {
  if (!is_tunnel_interface(interface)) return fail("Некорректный интерфейс Amnezia");
  // Must live until exchange returns: the loops there read the narrowed context, and the guard
  // puts the caller's back.
  control::OperationContextGuard narrowed =
      control::enter_operation_context(control::nested_operation_context(std::chrono::seconds(2)));
  return exchange(interface);
}

}  // namespace brivel::network
