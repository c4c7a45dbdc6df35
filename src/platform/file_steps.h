#pragma once
// For tests that kill a writer at each of its file steps: while a ScopedFileStepObserver lives, its
// function is called when link_new_file has made its temporary file, has filled it and has linked
// it into place, when write_file_atomically has filled its temporary file and has renamed it, and
// at each change a staging tree, an exchange of entries or a tree removal makes (tree_files.h,
// staging_tree.h). One at a time, on the thread that writes; nothing in the product sets one.
#include <functional>

namespace brivel::platform {

class ScopedFileStepObserver {
 public:
  explicit ScopedFileStepObserver(std::function<void()> observer);
  ~ScopedFileStepObserver();
  ScopedFileStepObserver(const ScopedFileStepObserver&) = delete;
  ScopedFileStepObserver& operator=(const ScopedFileStepObserver&) = delete;

 private:
  std::function<void()> previous_;
};

// Calls the observer, if one is set. For the platform's own file operations.
void file_step();

}  // namespace brivel::platform
