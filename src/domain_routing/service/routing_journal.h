#pragma once
// The routing service's journals in the routing folder: whether an entry exists and the atomic, flushed
// replacement. Paths are the files actually opened (routing_file_on_disk). Stateless; any thread.
#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "core/error.h"

namespace brivel::domain_routing::service {

// Whether `path` exists, a symbolic link counting as itself; any failure but "missing" is the error.
Result<bool> entry_exists(const std::filesystem::path& path);

// Compact JSON written with `mode` through a flushed temporary file renamed over the journal.
Result<void> write_journal(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0600);

}  // namespace brivel::domain_routing::service
