/*
 * Checks the interface's name before binding, so an unknown one gets its own message.
 */
#include "platform/bound_socket.h"

#include <net/if.h>
#include <sys/socket.h>

#include <string>

#include <fmt/core.h>

namespace brivel::platform {

Result<void> bind_socket_to_interface(int socket_fd, std::string_view interface) {
  const std::string name(interface);
  // An empty name would make SO_BINDTODEVICE remove the binding and succeed; the length leaves
  // room for the terminating zero.
  if (name.empty() || name.size() >= IFNAMSIZ || ::if_nametoindex(name.c_str()) == 0) {
    return fail(fmt::format("Неизвестный интерфейс {}", interface));
  }
  if (::setsockopt(socket_fd, SOL_SOCKET, SO_BINDTODEVICE, name.c_str(), static_cast<socklen_t>(name.size())) != 0) {
    return fail(Error::last_system());
  }
  return {};
}

}  // namespace brivel::platform
