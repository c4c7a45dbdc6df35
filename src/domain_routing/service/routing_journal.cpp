/*
 * Reduces a status query on a path to yes, no or an error, and sends journal writes through the
 * durable atomic writer, so that an interrupted write leaves the previous journal in place.
 */
#include "domain_routing/service/routing_journal.h"

#include "platform/files.h"
#include "platform/sysroot_files.h"

namespace brivel::domain_routing::service {

Result<bool> entry_exists(const std::filesystem::path& path) {
  Result<struct stat> status = platform::status_of_entry(path);
  if (status) return true;
  if (status.error().is_not_found()) return false;
  return fail(status.error());
}

Result<void> write_journal(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  return platform::write_file_atomically(path, bytes, mode, /*durable=*/true);
}

}  // namespace brivel::domain_routing::service
