#include <unistd.h>

#include <cerrno>

#include "platform/files.h"

namespace brivel::platform {

// Linux's fsync already reaches the device; there is no stronger flush to ask for.
Result<void> full_fsync(int fd) {
  while (fsync(fd) != 0) {
    if (errno != EINTR) return fail(Error::last_system());
  }
  return {};
}

}  // namespace brivel::platform
