// Planted calls the boundary check must find in the built object, each written to slip past a
// reading of the source text.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <fmt/os.h>
#include <glib.h>

#include "latest_frame.h"

using namespace std::filesystem;
namespace files = std::filesystem;

int planted_calls(const char* path, bool ok) {
  int used = system("true");                      // bare, no :: or std::
  used += create_directories(path) ? 1 : 0;       // through a using-directive
  used += files::remove(path) ? 1 : 0;            // through a namespace alias
  used += ok && ::unlink(path) == 0;              // after &&
  const char* comment_like = "/*";
  used += ::rmdir(path) + comment_like[0];        // after a string holding a comment's start
  std::wofstream wide(path);                      // a wide file stream
  used += freopen(path, "r", stdin) != nullptr;
  used += static_cast<int>(syscall(__NR_openat, AT_FDCWD, path, O_RDONLY));
  int (*opener)(const char*, int, ...) = &::open;  // taken by address
  used += opener(path, O_RDONLY);
  gchar* contents = nullptr;
  used += g_file_get_contents(path, &contents, nullptr, nullptr);
  used += g_file_set_contents(path, "x", 1, nullptr);
  g_free(contents);
  auto out = fmt::output_file(path);
  used += open_latest_frame(path);
  return used;
}
