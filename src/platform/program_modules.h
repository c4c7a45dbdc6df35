#pragma once
// Parts of the one executable kept in loadable modules beside it, loaded only by the roles that
// need them: the menu-bar application's desktop code, and the window's toolkit when a window first
// opens. The helper and the routing daemon map none of it. A loaded module, and the descriptor it was
// loaded from, stay for the life of the process. Thread-safe.
#include <string_view>

#include "core/error.h"

namespace brivel::platform {

// Every module's first entry, called by the loader before any other: the simulated Mac's root as the
// loading program checked it (system_path.h receive_root); a module without it is refused.
inline constexpr const char* kModuleRootEntry = "brivel_module_receive_root";
using ModuleRootEntry = void (*)(int descriptor, const char* named, Result<void>* result);

// The address of `symbol` in the module `file_name` beside the running executable. The module must
// be a regular file owned by root or by the executable's owner and writable by no one else; it is
// loaded from the descriptor that was checked, never again by name.
Result<void*> program_module_symbol(std::string_view file_name, const char* symbol);

}  // namespace brivel::platform
