#pragma once
// The private control channel between the application and one run of its privileged helper: a
// Unix stream socket that the application listens on and the helper connects to. Only the
// application writes, one byte at a time: "G" lets the helper begin, "C" cancels it. Each side
// checks who is on the other end.
//
// Threads: on the application side the calling worker and one accept thread per run share a
// ControlChannel (atomics only); in the helper one watcher thread shares a stop flag and a cancel
// token with the main thread.
#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string_view>

#include "control/operation_context.h"
#include "core/error.h"
#include "platform/unique_fd.h"

namespace brivel::operation {

using platform::UniqueFd;

inline constexpr char kStartByte = 'G';
inline constexpr char kCancelByte = 'C';
inline constexpr std::string_view kEmptyControlSocketPath = "Не задан путь канала управления";

// What the calling thread shares with the accept thread of one run.
struct ControlChannel {
  std::atomic<bool> done{false};       // the run is over; the accept thread ends at its next look
  std::atomic<bool> connected{false};  // a peer with the expected identity was accepted
  std::shared_ptr<control::CancelToken> caller_cancel;  // the caller's token; only read; may be null
  std::shared_ptr<control::CancelToken> context_cancel = std::make_shared<control::CancelToken>();
  UniqueFd listener;   // non-blocking, listening
  uid_t expected_uid = 0;  // effective uid required of the peer: root
};

// A non-blocking listening Unix stream socket bound to `path`, with the largest backlog allowed.
Result<UniqueFd> listen_control_socket(const std::filesystem::path& path);

// A blocking Unix stream socket connected to `path`; the system's error on failure.
Result<UniqueFd> connect_control_socket(const std::filesystem::path& path);

// One whole byte, retried when interrupted; never raises SIGPIPE.
Result<void> send_control_byte(int fd, char byte);

// Body of the accept thread. Waits (polling every 40 ms) for the helper's connection, ignoring
// peers whose effective uid is not `expected_uid`; sends "G" to the first one accepted, then "C"
// if the caller cancels. Before a helper has connected, a caller's cancel is passed on to
// `context_cancel`, which ends the sudo or dialog run. Serves at most one connection.
void serve_control_socket(ControlChannel& channel);

// Body of the helper's watcher thread: until `stop` is set, polls the non-blocking `socket` every
// 20 ms; a byte, the end of the stream or any failure sets `cancel` and ends the watch. Closes the
// socket when it ends.
void watch_control_connection(UniqueFd socket, const std::atomic<bool>& stop, control::CancelToken& cancel);

}  // namespace brivel::operation
