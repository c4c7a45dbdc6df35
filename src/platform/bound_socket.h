#pragma once
// Binding a socket to one network interface, so its traffic leaves through that interface whatever
// the routing table says (IP_BOUND_IF by the interface's index on a Mac, SO_BINDTODEVICE here).
// Stateless; any thread.
#include <string_view>

#include "core/error.h"

namespace brivel::platform {

// An interface the system does not know fails with "Неизвестный интерфейс {name}".
Result<void> bind_socket_to_interface(int socket_fd, std::string_view interface);

}  // namespace brivel::platform
