#pragma once
// StagingTree: a fresh folder that is filled from outside input (an unpacked archive) without any
// entry leading out of it. Every name is resolved beneath the folder's descriptor, never through a
// symbolic link (not even one made inside), so a planted or unpacked link cannot redirect a later
// entry. Names are relative paths of plain components: "", ".", ".." and absolute names are
// refused. New entries never replace existing ones. Move-only; one thread at a time.
#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "core/error.h"
#include "platform/unique_fd.h"

namespace brivel::platform {

class StagingTree {
 public:
  // Opens an existing folder (resolved like every other path, sysroot_files.h).
  static Result<StagingTree> open(const std::filesystem::path& folder);

  // Creates the folder and any missing parent folders (0755); an existing folder is kept.
  Result<void> make_folder(std::string_view name, mode_t mode);
  // Creates a new regular file (its parent folders must exist) and returns it open for writing.
  Result<UniqueFd> create_file(std::string_view name, mode_t mode);
  // Creates a new symbolic link `name` whose content is `target`, taken as it is.
  Result<void> make_link(std::string_view name, std::string_view target);
  // Whether `name` is a regular file (no link followed).
  Result<bool> holds_regular_file(std::string_view name) const;
  // Flushes every regular file and folder of the tree, the folder itself last, to permanent
  // storage, so a rename of what it holds never exposes empty files after a power loss.
  Result<void> flush() const;

 private:
  explicit StagingTree(UniqueFd root) : root_(std::move(root)) {}
  // The folder that holds the last component of `name`, and that component.
  Result<UniqueFd> open_parent(std::string_view name, std::string& last) const;
  UniqueFd root_;
};

// Swaps two entries of one file system in one atomic step (renameat2 RENAME_EXCHANGE here,
// renamex_np RENAME_SWAP on a Mac): each name then holds what the other held. Both must exist.
// Flush both folders afterwards for the swap to outlive a power loss.
Result<void> exchange_entries(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace brivel::platform
