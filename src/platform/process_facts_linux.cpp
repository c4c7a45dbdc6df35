#include "platform/process_facts.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <system_error>

namespace brivel::platform {

Result<PeerIdentity> peer_identity(int socket_fd) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return fail(Error::last_system());
  return PeerIdentity{credentials.uid, credentials.gid};
}

Result<std::filesystem::path> executable_path() {
  std::error_code error;
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return fail(Error::system(error.value()));
  return path;
}

std::optional<std::string> boot_identity() {
  // A kernel file, not one of the simulated Mac's: it is read as it is.
  std::ifstream file("/proc/sys/kernel/random/boot_id");
  std::string id;
  if (!std::getline(file, id) || id.empty() || id.size() > 64) return std::nullopt;
  return id;
}

}  // namespace brivel::platform
