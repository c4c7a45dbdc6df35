#pragma once
// The routing socket's stand-in. On a Mac a PF_ROUTE socket receives an rt_msghdr message for each
// change of the routing table. Here a listener binds a datagram Unix socket in the sysroot's
// ".sim/route-socket/" folder; whenever the sim's route table changes, the fake route program
// sends the macOS message bytes to every socket there, one datagram per message. A listener's
// descriptor is pollable like the real socket. Tests may inject any bytes the same way.
//
// Message layout (macOS, little-endian): rt_msghdr of 92 bytes (rtm_msglen u16, rtm_version u8 = 5,
// rtm_type u8, rtm_index u16, rtm_flags i32 at 8, rtm_addrs i32 at 12, rtm_pid at 16, rtm_seq at
// 20, rtm_errno at 24, rtm_use at 28, rtm_inits at 32, rt_metrics at 36), then the sockaddr_in of
// each address named in rtm_addrs (destination, gateway, netmask; 16 bytes each, sin_len first).
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"
#include "platform/unique_fd.h"
#include "sim/world.h"

namespace brivel::sim {

inline constexpr std::uint8_t kRtmAdd = 1;
inline constexpr std::uint8_t kRtmDelete = 2;
inline constexpr std::uint8_t kRtmVersion = 5;
inline constexpr std::size_t kRtMsghdrSize = 92;
inline constexpr int kRtaDst = 0x1, kRtaGateway = 0x2, kRtaNetmask = 0x4;
inline constexpr int kRtfUp = 0x1, kRtfGateway = 0x2, kRtfHost = 0x4, kRtfReject = 0x8, kRtfStatic = 0x800,
                     kRtfPrcloning = 0x10000, kRtfIfscope = 0x1000000;

std::filesystem::path route_socket_folder(const std::filesystem::path& sysroot);

// The bytes macOS sends for `type` (kRtmAdd, kRtmDelete) of `route`, from process `pid`.
std::string route_message(std::uint8_t type, const Route& route, pid_t pid, int seq);

// Sends `bytes` to every listener of the sysroot, best effort: a listener that is gone is removed,
// a full one misses the message (as a full routing socket drops it).
void send_route_message(const std::filesystem::path& sysroot, std::string_view bytes);

// One listener: its socket stays bound until the object goes.
class RouteListener {
 public:
  static Result<RouteListener> open(const std::filesystem::path& sysroot);
  RouteListener(RouteListener&&) = default;
  RouteListener& operator=(RouteListener&&) = delete;
  ~RouteListener();

  // Non-blocking, close-on-exec; poll it for POLLIN.
  int fd() const { return fd_.get(); }
  // The next message, or an empty text when none is waiting.
  std::string receive() const;

 private:
  RouteListener(platform::UniqueFd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
  platform::UniqueFd fd_;
  std::filesystem::path path_;
};

}  // namespace brivel::sim
