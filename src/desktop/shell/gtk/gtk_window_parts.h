#pragma once
// Pieces of the GTK window kept apart from the shell's core: the title bar with the application
// menu and the file chooser behind a FilePanel. Main thread only.
#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <vector>

#include "desktop/shell/shell.h"

namespace brivel::desktop::gtk {

// The title bar: the window buttons on the left (where the Mac puts them), the application menu
// beside them, no title text, its colours those of the page below it. `chosen` runs on the main
// thread for every activated item, standard or custom.
GtkWidget* make_title_bar(const Menu& menu, std::function<void(const MenuItem&)> chosen);
// Follows the page's theme.
void set_title_bar_theme(GtkWidget* title_bar, bool dark);

// Shows the panel as a modal dialog on `parent` and returns at once. `done` runs once on the main
// thread with the chosen path, none when the user cancelled, or an error; never when the dialog is
// destroyed unanswered (its parent closed), which drops `done`.
void show_file_chooser(GtkWindow* parent, const FilePanel& panel, FilePanelDone done);

// A menu item's accelerator as GTK binds and shows it: the lower-case key's keyval, the command
// key as Control, Option as Alt.
struct GtkShortcut {
  guint key = 0;
  GdkModifierType modifiers = GdkModifierType(0);
};
inline GtkShortcut gtk_shortcut(const Accelerator& a) {
  const char key = a.key >= 'A' && a.key <= 'Z' ? static_cast<char>(a.key + 32) : a.key;
  return {gdk_unicode_to_keyval(static_cast<guint32>(key)),
          GdkModifierType((a.command_or_control ? GDK_CONTROL_MASK : 0) | (a.shift ? GDK_SHIFT_MASK : 0) |
                          (a.alt ? GDK_MOD1_MASK : 0))};
}

}  // namespace brivel::desktop::gtk
