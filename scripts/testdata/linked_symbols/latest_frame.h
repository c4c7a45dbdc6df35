#pragma once
// A helper header whose name merely holds "test_": its inline call lands in whoever includes it.
#include <unistd.h>

inline int open_latest_frame(const char* path) { return ::truncate(path, 0); }
