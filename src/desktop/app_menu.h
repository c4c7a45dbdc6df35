#pragma once
// The application menu of the settings window ("Brivel", "Правка", "Окно") and its one item of
// our own, "Выйти из Brivel", which sends "quit" to the controller like every other quit.
// Main thread: the shell calls both once to build and on every chosen item.
#include "core/error.h"
#include "desktop/shell/shell.h"

namespace brivel::desktop {

inline constexpr std::string_view kQuitMenuId = "brivel-quit";

Result<Menu> build_app_menu(Shell& shell);
void on_app_menu_event(Shell& shell, const MenuEvent& event);

}  // namespace brivel::desktop
