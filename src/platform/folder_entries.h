#pragma once
// The entries of an open folder, read once and without following links: for the walks that flush or
// empty a tree beneath a descriptor. Any thread.
#include <sys/types.h>

#include <string>
#include <vector>

#include "core/error.h"

namespace brivel::platform {

struct ListedEntry {
  std::string name;
  mode_t mode = 0;  // as lstat gives it
};

// Every entry but "." and ".."; one that vanishes while it is read is left out.
Result<std::vector<ListedEntry>> folder_entries(int dir);

}  // namespace brivel::platform
