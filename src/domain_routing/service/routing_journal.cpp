#include "domain_routing/service/routing_journal.h"

#include <sys/stat.h>

#include <cerrno>

#include "platform/files.h"

namespace brivel::domain_routing::service {

Result<bool> journal_exists(const std::filesystem::path& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return fail(Error::last_system());
}

Result<void> write_journal(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  return platform::write_file_atomically(path, bytes, mode, /*durable=*/true);
}

}  // namespace brivel::domain_routing::service
