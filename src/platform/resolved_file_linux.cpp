/*
 * Lets the kernel walk a macOS path within the simulated root, then reads back where the opened
 * descriptor lies and takes the root's own location off the front. Mode, owner and path all come
 * from that one descriptor, so they describe the same file even if its name is given to another
 * meanwhile.
 */
#include "platform/resolved_file.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/system_path.h"
#include "platform/unique_fd.h"

namespace brivel::platform {
namespace {

// Where an open descriptor really is, as the kernel names it.
Result<std::filesystem::path> location_of(int fd) {
  char buffer[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t size = ::readlink(link.c_str(), buffer, sizeof buffer);
  if (size < 0) return fail(Error::last_system());
  // readlink cuts a long path without an error, so a completely full buffer counts as too long.
  if (static_cast<std::size_t>(size) >= sizeof buffer) return fail(Error::system(ENAMETOOLONG));
  return std::filesystem::path(std::string(buffer, static_cast<std::size_t>(size)));
}

}  // namespace

Result<ResolvedFile> resolve_system_file(const std::filesystem::path& mac_path) {
  const std::string shown = " at path " + mac_path.string();
  if (!mac_path.is_absolute()) return fail(Error::system(EINVAL, shown));
  Result<int> root = sysroot_descriptor();
  if (!root) return fail(root.error());
  open_how how{};
  // O_PATH needs no read permission on the file and does not wait on a FIFO.
  how.flags = O_PATH | O_CLOEXEC;
  // Absolute links and ".." are held at the root; crossing onto another mount fails with EXDEV.
  how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;
  const std::string relative = mac_path.relative_path().string();
  UniqueFd file(static_cast<int>(::syscall(SYS_openat2, *root, relative.c_str(), &how, sizeof how)));
  if (!file) return fail(Error::last_system(shown));

  struct stat facts {};
  if (::fstat(file.get(), &facts) != 0) return fail(Error::last_system(shown));
  // Both descriptors name where they really are; the file lies beneath the root by construction.
  Result<std::filesystem::path> host = location_of(file.get());
  Result<std::filesystem::path> host_root = location_of(*root);
  if (!host || !host_root) return fail(Error::system(host ? host_root.error().os_error().value_or(EIO)
                                                          : host.error().os_error().value_or(EIO), shown));
  // With the root at /tmp/mac, /tmp/mac/Users/a becomes Users/a. A root renamed between the two
  // lookups can give a leading "..", which is refused.
  const std::filesystem::path inside = host->lexically_relative(*host_root);
  if (inside.empty() || *inside.begin() == "..") return fail(Error::system(EXDEV, shown));
  // A path such as /Users/.. resolves to the root itself, where inside is "." and the answer is
  // "/".
  return ResolvedFile{inside == "." ? std::filesystem::path("/") : "/" / inside, facts.st_mode, facts.st_uid};
}

}  // namespace brivel::platform
