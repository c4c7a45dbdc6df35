// Linked into every loadable module beside the executable. The module carries its own copy of the
// platform layer: from the moment it is mapped, that copy waits for the root the loader checked and
// never opens the simulated Mac by its name (an environment or a folder swapped since then would
// give another Mac).
#include <type_traits>

#include "core/error.h"
#include "platform/program_modules.h"
#include "platform/system_path.h"

namespace {

// Before any other constructor of the module, so nothing in it can reach the root by name first.
__attribute__((constructor(101))) void wait_for_the_loaders_root() { brivel::platform::expect_root_from_loader(); }

}  // namespace

extern "C" __attribute__((visibility("default"))) void brivel_module_receive_root(int descriptor, const char* named,
                                                                                 brivel::Result<void>* result) {
  *result = brivel::platform::receive_root(descriptor, named);
}

static_assert(std::is_same_v<decltype(&brivel_module_receive_root), brivel::platform::ModuleRootEntry>);
