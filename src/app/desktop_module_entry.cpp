// The desktop module's one exported entry. The module carries its own copy of the libraries below
// the application, so their registries are filled here again before the application starts.
#include <optional>
#include <string_view>
#include <type_traits>

#include "app/desktop_module.h"
#include "app/menu_bar_application.h"
#include "app/roles.h"

extern "C" __attribute__((visibility("default"))) void brivel_run_menu_bar_application(
    const std::optional<std::string_view>* option, brivel::Result<void>* result) {
  brivel::app::register_roles();
  *result = brivel::app::run_menu_bar_application(*option);
}

// The entry's type is the one the executable calls through.
static_assert(std::is_same_v<decltype(&brivel_run_menu_bar_application), brivel::app::DesktopModuleEntry>);
