// Named like a test helper: the name changes nothing.
#include <spawn.h>

extern char** environ;

int planted_test_notification(const char* path) {
  pid_t pid = 0;
  char* argv[] = {nullptr};
  return posix_spawn(&pid, path, nullptr, nullptr, argv, environ);
}
