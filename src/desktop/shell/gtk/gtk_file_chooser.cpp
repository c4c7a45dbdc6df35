#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "desktop/shell/gtk/gtk_window_parts.h"
#include "platform/sysroot_files.h"

namespace brivel::desktop::gtk {

namespace {

// One shown dialog; freed with it. `done` is dropped unrun when the dialog goes unanswered.
struct Pending {
  FilePanelDone done;
  std::string extension;  // Save: the extension every saved name carries
};

// A saved name gets the panel's extension, as the Mac's save panel adds it. When the name with it
// is taken, the dialog shows that name instead of answering, so the user confirms the overwrite.
bool needs_another_look(GtkFileChooser* chooser, const Pending& pending, std::string& path) {
  const std::string suffix = "." + pending.extension;
  if (pending.extension.empty() || path.ends_with(suffix)) return false;
  path += suffix;
  if (!platform::status_of_entry(path)) return false;
  gchar* name = g_path_get_basename(path.c_str());
  gtk_file_chooser_set_current_name(chooser, name);
  g_free(name);
  return true;
}

Result<std::optional<std::string>> outcome_of(GtkFileChooser* chooser, gint response) {
  if (response == GTK_RESPONSE_CANCEL || response == GTK_RESPONSE_DELETE_EVENT) return std::optional<std::string>();
  if (response != GTK_RESPONSE_ACCEPT) return fail("Не удалось открыть файловый диалог");
  // Local files only: a remote place has no path for the profile's reader and writer.
  gchar* chosen = gtk_file_chooser_get_filename(chooser);
  if (!chosen) return fail("Не удалось получить путь к файлу");
  std::string path = chosen;
  g_free(chosen);
  return std::optional<std::string>(std::move(path));
}

void add_filter(GtkFileChooser* chooser, const FilePanel& panel) {
  if (panel.extensions.empty()) return;
  GtkFileFilter* filter = gtk_file_filter_new();
  std::string name = panel.filter_name.empty() ? "Файлы" : panel.filter_name;
  std::string patterns;
  for (const std::string& extension : panel.extensions) {
    gtk_file_filter_add_pattern(filter, ("*." + extension).c_str());
    patterns += (patterns.empty() ? "" : ", ") + ("*." + extension);
  }
  gtk_file_filter_set_name(filter, (name + " (" + patterns + ")").c_str());
  gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
}

}  // namespace

void show_file_chooser(GtkWindow* parent, const FilePanel& panel, FilePanelDone done) {
  const bool open = panel.kind == FilePanel::Kind::Open;
  // Its own title bar: the title shows even where no window manager draws one.
  GtkWidget* dialog = GTK_WIDGET(g_object_new(GTK_TYPE_FILE_CHOOSER_DIALOG, "title", panel.title.c_str(),
                                              "transient-for", parent, "use-header-bar", TRUE, "action",
                                              open ? GTK_FILE_CHOOSER_ACTION_OPEN : GTK_FILE_CHOOSER_ACTION_SAVE,
                                              nullptr));
  if (!dialog) return done(fail("Не удалось открыть файловый диалог"));
  gtk_dialog_add_button(GTK_DIALOG(dialog), "_Отмена", GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog), open ? "_Открыть" : "_Сохранить", GTK_RESPONSE_ACCEPT);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  add_filter(chooser, panel);
  if (!panel.folder.empty()) gtk_file_chooser_set_current_folder(chooser, panel.folder.c_str());
  if (!open) {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    gtk_file_chooser_set_current_name(chooser, panel.proposed_name.c_str());
  }
  g_signal_connect_data(dialog, "response", G_CALLBACK(+[](GtkDialog* shown, gint response, gpointer data) {
                          auto* pending = static_cast<Pending*>(data);
                          Result<std::optional<std::string>> outcome = outcome_of(GTK_FILE_CHOOSER(shown), response);
                          if (outcome && *outcome && needs_another_look(GTK_FILE_CHOOSER(shown), *pending, **outcome)) {
                            return;
                          }
                          FilePanelDone answer = std::move(pending->done);
                          gtk_widget_destroy(GTK_WIDGET(shown));
                          if (answer) answer(std::move(outcome));
                        }),
                        new Pending{std::move(done), open || panel.extensions.empty() ? "" : panel.extensions.front()}, [](gpointer data, GClosure*) { delete static_cast<Pending*>(data); },
                        GConnectFlags(0));
  gtk_widget_show(dialog);
  // Over the window it belongs to and within it: GTK's own size is taller than a small screen.
  if (!parent) return;
  gint x = 0, y = 0, width = 0, height = 0;
  gtk_window_get_position(parent, &x, &y);
  gtk_window_get_size(parent, &width, &height);
  const gint w = std::clamp(width - 40, 560, 900);
  const gint h = std::clamp(height - 40, 380, 620);
  gtk_window_resize(GTK_WINDOW(dialog), w, h);
  gtk_window_move(GTK_WINDOW(dialog), std::max(0, x + (width - w) / 2), std::max(0, y + (height - h) / 2));
}

}  // namespace brivel::desktop::gtk
