#pragma once
// AmneziaControlSocket plays the control socket of a running AmneziaWG tunnel:
// "$sysroot/var/run/amneziawg/<interface>.sock", a real Unix stream socket that answers the UAPI
// "get=1" request with the peers of World::amnezia_peers as the world holds them at that moment.
// Owned by a test (SysrootFixture::start_amnezia_socket) or by the demo's tunnel process; one
// thread serves every client, each bounded in size and time, and the destructor stops it and
// removes the socket.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "core/error.h"
#include "platform/unique_fd.h"

namespace brivel::sim {

class AmneziaControlSocket {
 public:
  // Creates "var/run/amneziawg" (root-owned 0755 when missing) and listens on the interface's socket.
  static Result<std::unique_ptr<AmneziaControlSocket>> start(const std::filesystem::path& sysroot,
                                                             std::string_view interface);
  ~AmneziaControlSocket();
  AmneziaControlSocket(const AmneziaControlSocket&) = delete;
  AmneziaControlSocket& operator=(const AmneziaControlSocket&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  AmneziaControlSocket(std::filesystem::path sysroot, std::filesystem::path path, platform::UniqueFd listener,
                       platform::UniqueFd wake_read, platform::UniqueFd wake_write);
  void serve();

  std::filesystem::path sysroot_;
  std::filesystem::path path_;
  platform::UniqueFd listener_;
  platform::UniqueFd wake_read_;   // becomes readable when the owner stops the server
  platform::UniqueFd wake_write_;
  std::thread thread_;
};

// Runs the socket of `interface` until SIGTERM or SIGINT: the demo's stand-in for the tunnel process.
int serve_amnezia_socket_until_stopped(const std::filesystem::path& sysroot, std::string_view interface);

}  // namespace brivel::sim
