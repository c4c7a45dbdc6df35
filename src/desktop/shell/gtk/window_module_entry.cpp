// The window module's one exported entry: the GTK windows of the shell that loaded it.
#include <type_traits>

#include "desktop/shell/gtk/gtk_shell.h"

extern "C" __attribute__((visibility("default"))) void brivel_make_gtk_windows(
    brivel::desktop::WindowHost* host, brivel::Result<std::unique_ptr<brivel::desktop::WindowSystem>>* result) {
  *result = brivel::desktop::make_gtk_windows(std::move(*host));
}

static_assert(std::is_same_v<decltype(&brivel_make_gtk_windows), brivel::desktop::WindowModuleEntry>);
