// Named like a test double: the name changes nothing.
#include <fcntl.h>

int planted_fake_shell(const char* path) { return ::creat(path, 0600); }
