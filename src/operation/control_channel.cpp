#include "operation/control_channel.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <time.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "platform/process_facts.h"

namespace brivel::operation {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kAcceptPoll = 40ms;
constexpr std::chrono::milliseconds kWatchPoll = 20ms;

// Sleeps the whole pause, resuming after a signal for what was left of it.
void pause_for(std::chrono::milliseconds pause) {
  timespec request{static_cast<time_t>(pause.count() / 1000), static_cast<long>(pause.count() % 1000) * 1'000'000L};
  timespec remaining{};
  while (nanosleep(&request, &remaining) != 0 && errno == EINTR) request = remaining;
}

Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  // No path names no socket: said as such, not as the system's "File name too long".
  if (text.empty()) return fail(std::string(kEmptyControlSocketPath));
  if (text.size() >= sizeof address.sun_path) return fail(Error::system(ENAMETOOLONG));
  std::memcpy(address.sun_path, text.data(), text.size());
  return address;
}

bool cancelled(const std::shared_ptr<control::CancelToken>& token) { return token && token->is_cancelled(); }

// Serves the one accepted helper: "G", then "C" once the caller cancels; ends when the helper
// goes away or the run is over.
void serve_helper(ControlChannel& channel, UniqueFd connection) {
  channel.connected.store(true);
  const timeval send_timeout{1, 0};
  (void)setsockopt(connection.get(), SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout);
  if (const int flags = fcntl(connection.get(), F_GETFL); flags >= 0) {
    (void)fcntl(connection.get(), F_SETFL, flags | O_NONBLOCK);
  }
  if (cancelled(channel.caller_cancel)) {
    (void)send_control_byte(connection.get(), kCancelByte);
    return;
  }
  if (!send_control_byte(connection.get(), kStartByte)) return;
  while (!cancelled(channel.caller_cancel)) {
    char byte = 0;
    const ssize_t got = recv(connection.get(), &byte, 1, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (channel.done.load()) return;
      pause_for(kAcceptPoll);
      continue;
    }
    return;  // a byte, the end of the stream or a failure: the helper is gone
  }
  (void)send_control_byte(connection.get(), kCancelByte);
}

}  // namespace

Result<UniqueFd> listen_control_socket(const std::filesystem::path& path) {
  Result<sockaddr_un> address = socket_address(path);
  if (!address) return fail(address.error());
  UniqueFd socket_fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket_fd) return fail(Error::last_system());
  if (bind(socket_fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
    return fail(Error::last_system());
  }
  // A negative backlog asks for the system's largest.
  if (listen(socket_fd.get(), -1) != 0) return fail(Error::last_system());
  const int flags = fcntl(socket_fd.get(), F_GETFL);
  if (flags < 0 || fcntl(socket_fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) return fail(Error::last_system());
  return socket_fd;
}

Result<UniqueFd> connect_control_socket(const std::filesystem::path& path) {
  UniqueFd socket_fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket_fd) return fail(Error::last_system());
  Result<sockaddr_un> address = socket_address(path);
  if (!address) return fail(address.error());
  if (connect(socket_fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
    return fail(Error::last_system());
  }
  return socket_fd;
}

Result<void> send_control_byte(int fd, char byte) {
  for (;;) {
    const ssize_t sent = send(fd, &byte, 1, MSG_NOSIGNAL);
    if (sent == 1) return {};
    if (sent < 0 && errno == EINTR) continue;
    return fail(sent < 0 ? Error::last_system() : Error::system(EIO));
  }
}

void serve_control_socket(ControlChannel& channel) {
  while (!channel.done.load()) {
    const int accepted = accept4(channel.listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (accepted >= 0) {
      UniqueFd connection(accepted);
      Result<platform::PeerIdentity> peer = platform::peer_identity(connection.get());
      if (peer && peer->uid == channel.expected_uid) {
        serve_helper(channel, std::move(connection));
        return;
      }
      // Someone else's process: closed without a word, and the wait goes on.
    } else if (errno == EINTR) {
      continue;
    } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return;
    }
    if (cancelled(channel.caller_cancel)) {
      // No helper yet: cancelling the run's own context makes the tool runner kill sudo or the dialog.
      channel.context_cancel->cancel();
      return;
    }
    pause_for(kAcceptPoll);
  }
}

void watch_control_connection(UniqueFd socket, const std::atomic<bool>& stop, control::CancelToken& cancel) {
  while (!stop.load()) {
    char byte = 0;
    const ssize_t got = recv(socket.get(), &byte, 1, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pause_for(kWatchPoll);
      continue;
    }
    cancel.cancel();
    return;
  }
}

}  // namespace brivel::operation
