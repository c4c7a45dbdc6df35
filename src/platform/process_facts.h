#pragma once
// Facts about processes that the helper's and the tunnel's checks rely on: who is on the other end
// of a Unix stream socket, and where the running executable lies. Stateless; thread-safe.
#include <sys/types.h>

#include <filesystem>

#include "core/error.h"

namespace brivel::platform {

struct PeerIdentity {
  uid_t uid = 0;  // effective uid of the peer when it connected
  gid_t gid = 0;  // effective gid
  bool operator==(const PeerIdentity&) const = default;
};

// The peer's effective ids of a connected Unix stream socket (getpeereid on a Mac, SO_PEERCRED here).
Result<PeerIdentity> peer_identity(int socket_fd);

// The absolute path of the running executable.
Result<std::filesystem::path> executable_path();

}  // namespace brivel::platform
