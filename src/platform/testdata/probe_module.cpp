// A small loadable module for the loader's tests, built twice under two names with two entries
// (BRIVEL_PROBE_ENTRY). Its entry writes `text` at a macOS path through the module's own copy of
// the platform layer, so a test sees which simulated Mac the module reached.
#include <string>

#include "core/error.h"
#include "platform/files.h"
#include "platform/system_path.h"

extern "C" __attribute__((visibility("default"))) void BRIVEL_PROBE_ENTRY(const char* mac_path,
                                                                          brivel::Result<void>* result) {
  *result = brivel::platform::write_file_atomically(brivel::platform::system_path(mac_path),
                                                    std::string(BRIVEL_PROBE_TEXT), 0600, false);
}
