// TCP and SSH reachability of a resource: a connect bounded by 3 s and the context's deadline, and
// for ssh the server's identification line within 2,048 bytes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "corporate_access/resource_checks.h"
#include "network/ipv4.h"
#include "platform/bound_socket.h"
#include "platform/unique_fd.h"

namespace brivel::corporate_access {
namespace {

using control::MonotonicClock;
using platform::UniqueFd;
using namespace std::chrono_literals;

constexpr auto kConnectLimit = 3s;
// Granted anew for each wait in read_banner, so it bounds a pause between pieces, not the whole
// exchange.
constexpr auto kReadLimit = 2s;
// Larger than both limits above, so without a deadline time_left returns `limit` unchanged.
constexpr auto kNoDeadline = 5s;
constexpr std::size_t kMaxBanner = 2048;

// The smaller of `limit` and the time left to the context's deadline (now + 5 s without one).
MonotonicClock::duration time_left(MonotonicClock::duration limit) {
  const control::OperationContext context = control::current_operation_context();
  const MonotonicClock::time_point now = MonotonicClock::now();
  const MonotonicClock::time_point deadline = context.deadline.value_or(now + kNoDeadline);
  // A deadline 1.2 s away cuts a 3 s limit to 1.2 s. One already past would give a negative wait,
  // which poll takes as endless, so it is raised to zero.
  return std::clamp(deadline - now, MonotonicClock::duration::zero(), MonotonicClock::duration(limit));
}

// Rounds up: 0.4 ms left becomes 1 ms, where truncation would give 0 and a poll that does not
// wait.
int to_poll_ms(MonotonicClock::duration wait) {
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
}

bool connect_within(int fd, const sockaddr_in& address) {
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return true;
  if (errno != EINPROGRESS) return false;
  pollfd polled{fd, POLLOUT, 0};
  // 0 means time-out and -1 a failed poll; both count as not connected.
  if (::poll(&polled, 1, to_poll_ms(time_left(kConnectLimit))) != 1) return false;
  int error = 0;
  socklen_t size = sizeof error;
  // poll also reports a refused connection as ready, so the real outcome is taken from SO_ERROR.
  return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
}

bool read_banner(int fd) {
  std::string received;
  char buffer[kMaxBanner];
  while (received.size() < kMaxBanner) {
    if (!control::check_operation()) return false;
    pollfd polled{fd, POLLIN, 0};
    if (::poll(&polled, 1, to_poll_ms(time_left(kReadLimit))) != 1) return false;  // time-out
    // Asks only for the room left, so `received` cannot grow past kMaxBanner.
    const ssize_t got = ::recv(fd, buffer, kMaxBanner - received.size(), MSG_DONTWAIT);
    // The data may be gone or the call interrupted after poll; the next round passes
    // check_operation and a fresh time_left first.
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (got <= 0) return false;  // closed or failed
    received.append(buffer, static_cast<std::size_t>(got));
    // Looks at everything gathered so far, because the line may arrive split over several reads.
    if (has_ssh_banner(received)) return true;
  }
  return false;
}

bool reach_address(const ResourceAddress& resource, const std::string& text,
                   std::optional<std::string_view> interface) {
  const std::optional<network::Ipv4Address> ip = network::parse_ipv4(text);
  if (!ip) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(resource.port);
  address.sin_addr.s_addr = htonl(ip->value);
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return false;
  // Must come before the connect, which picks the route; a failed binding gives up this address
  // rather than trying another interface.
  if (interface && !platform::bind_socket_to_interface(fd.get(), *interface)) return false;
  if (!connect_within(fd.get(), address)) return false;
  return resource.scheme == profiles::ResourceScheme::Tcp || read_banner(fd.get());
}

}  // namespace

// Counts only lines already ended by a newline, and accepts other lines before the identification:
// "hello\r\nSSH-2.0-x" is false until its own newline arrives.
bool has_ssh_banner(std::string_view received) {
  for (std::size_t end; (end = received.find('\n')) != std::string_view::npos; received.remove_prefix(end + 1)) {
    const std::string_view line = received.substr(0, end);
    if ((line.size() > 7 && line.starts_with("SSH-2.0-")) || (line.size() > 8 && line.starts_with("SSH-1.99-"))) {
      return true;
    }
  }
  return false;
}

// The first address that answers decides; an empty list, or an operation that may not go on, gives
// Unreachable.
ResourceState probe_socket_resource(const ResourceAddress& address, const std::vector<std::string>& addresses,
                                    std::optional<std::string_view> interface) {
  for (const std::string& text : addresses) {
    if (!control::check_operation()) return ResourceState::Unreachable;
    if (reach_address(address, text, interface)) return ResourceState::Available;
  }
  return ResourceState::Unreachable;
}

}  // namespace brivel::corporate_access
