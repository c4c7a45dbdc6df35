#pragma once
// Unpacking a release archive: a gzip-compressed tar that holds one application folder ("*.app")
// and nothing beside it. Only folders, regular files and symbolic links that stay inside the
// bundle are accepted: an absolute name, a "..", a link whose target is absolute or climbs above
// its own place, a hard link, a device, a pipe or a name that is not UTF-8 fails the whole unpack.
// Modes keep their permission bits without set-id or sticky bits and without write access for
// group and others. Stateless; any thread.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/error.h"
#include "platform/staging_tree.h"

namespace brivel::updates {

struct ArchiveLimits {
  std::size_t max_entries = 200'000;
  std::uint64_t max_unpacked_bytes = 4ull << 30;
};

// Unpacks the archive's application folder into `tree` as the folder `into` (its contents, under
// that name). On failure what was written stays in `tree` for the caller to remove.
Result<void> unpack_bundle_archive(std::string_view archive, platform::StagingTree& tree, std::string_view into,
                                   const ArchiveLimits& limits = {});

// Whether a symbolic link at `depth` folders below the bundle's top with content `target` stays
// inside the bundle: relative, its ".." components only at its start and no more of them than
// `depth`, so no chain of links can climb out either.
bool link_stays_inside(std::string_view target, std::size_t depth);

// The extension rule of bundles: the part of the name after its last dot; a name that starts
// with its only dot, a name without a dot and ".." have none.
bool has_app_extension(std::string_view name);

}  // namespace brivel::updates
