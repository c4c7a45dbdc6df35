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

Result<ResolvedFile> resolve_system_file(const std::filesystem::path& mac_path) {
  if (!mac_path.is_absolute()) return fail(Error::system(EINVAL, " at path " + mac_path.string()));
  UniqueFd root(::open(sysroot().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root) return fail(Error::last_system(" at path " + sysroot().string()));
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
  const std::string relative = mac_path.relative_path().string();
  UniqueFd file(static_cast<int>(::syscall(SYS_openat2, root.get(), relative.c_str(), &how, sizeof how)));
  if (!file) return fail(Error::last_system(" at path " + mac_path.string()));

  struct stat facts {};
  if (::fstat(file.get(), &facts) != 0) return fail(Error::last_system(" at path " + mac_path.string()));
  // The descriptor's own path names where the resolution ended; beneath the root by construction.
  std::error_code ec;
  const std::filesystem::path host = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(file.get()), ec);
  if (ec) return fail(Error::system(ec.value(), " at path " + mac_path.string()));
  const std::filesystem::path inside = host.lexically_relative(std::filesystem::canonical(sysroot(), ec));
  if (ec || inside.empty() || *inside.begin() == "..") return fail(Error::system(EXDEV, " at path " + mac_path.string()));
  return ResolvedFile{inside == "." ? std::filesystem::path("/") : "/" / inside, facts.st_mode, facts.st_uid};
}

}  // namespace brivel::platform
