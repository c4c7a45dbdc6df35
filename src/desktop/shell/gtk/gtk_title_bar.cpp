/*
 * Builds the window's header bar with the application menu inside it, and switches its light and
 * dark colours. make_title_bar installs the style sheet on first use, then turns each submenu into
 * GTK menu items that all report to one shared callback when activated. The theme is a single CSS
 * class on the bar, so changing it rebuilds nothing.
 */
#include <memory>
#include <utility>

#include "desktop/shell/gtk/gtk_window_parts.h"

namespace brivel::desktop::gtk {

namespace {

// The page's canvas colours (its design tokens), so that the bar reads as the top of the page.
constexpr const char* kTitleBarStyle = R"css(
headerbar.brivel-title-bar {
  background: #f2f5f8;
  color: #182638;
  border: none;
  box-shadow: none;
  min-height: 30px;
  padding: 0 10px;
}
headerbar.brivel-title-bar.dark {
  background: #0b1018;
  color: #f3f6fb;
}
headerbar.brivel-title-bar menubar,
headerbar.brivel-title-bar menubar > menuitem {
  background: transparent;
  border: none;
  box-shadow: none;
  color: inherit;
  min-height: 26px;
}
headerbar.brivel-title-bar menubar > menuitem:hover {
  background: alpha(currentColor, 0.1);
  border-radius: 6px;
}
headerbar.brivel-title-bar button.titlebutton {
  color: inherit;
  min-height: 20px;
  min-width: 20px;
  padding: 2px;
}
)css";

void install_style() {
  // The provider is added to the whole screen and so serves every later bar; adding it for each
  // window would pile up copies. The flag has no lock, as GTK is used from one thread.
  static bool installed = false;
  if (installed) return;
  installed = true;
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, kTitleBarStyle, -1, nullptr);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(provider),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // The screen holds its own reference, so ours can go.
  g_object_unref(provider);
}

// The usual GTK keys of the standard items; WebKit and the page act on them themselves, so they
// are only shown. A custom item's own key is bound by the shell.
GtkShortcut shortcut_of(const MenuItem& item) {
  using K = MenuItem::Kind;
  switch (item.kind) {
    case K::Undo: return {GDK_KEY_z, GDK_CONTROL_MASK};
    case K::Redo: return {GDK_KEY_z, GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK)};
    case K::Cut: return {GDK_KEY_x, GDK_CONTROL_MASK};
    case K::Copy: return {GDK_KEY_c, GDK_CONTROL_MASK};
    case K::Paste: return {GDK_KEY_v, GDK_CONTROL_MASK};
    case K::SelectAll: return {GDK_KEY_a, GDK_CONTROL_MASK};
    case K::CloseWindow: return {GDK_KEY_w, GDK_CONTROL_MASK};
    case K::Custom:
      if (item.accelerator) return gtk_shortcut(*item.accelerator);
      return {};
    default: return {};
  }
}

using Chooser = std::function<void(const MenuItem&)>;

// One for each menu item, owned by its signal connection. It keeps a copy of the item, so a click
// still works after the Menu given to make_title_bar is gone.
struct Activation {
  std::shared_ptr<Chooser> chosen;
  MenuItem item;
};

GtkWidget* make_item(const MenuItem& item, const std::shared_ptr<Chooser>& chosen) {
  if (item.kind == MenuItem::Kind::Separator) return gtk_separator_menu_item_new();
  GtkWidget* widget = gtk_menu_item_new_with_label(item.title.c_str());
  GtkShortcut shortcut = shortcut_of(item);
  // A key of 0 means there is no shortcut, and the label shows its title alone. Setting the
  // accelerator on the label only draws it; no key is bound here.
  if (shortcut.key != 0) {
    gtk_accel_label_set_accel(GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(widget))), shortcut.key, shortcut.modifiers);
  }
  // Nothing here hides other applications' windows.
  const bool usable = item.kind != MenuItem::Kind::HideOthers && (item.kind != MenuItem::Kind::Custom || item.enabled);
  // The enabled flag counts for custom items only: a disabled custom item is greyed out, while
  // Copy stays usable whatever its flag says.
  gtk_widget_set_sensitive(widget, usable);
  // The activation is freed by the connection's destroy callback, when the widget goes, and not
  // after a click, since an item can be chosen many times.
  g_signal_connect_data(widget, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                          auto* activation = static_cast<Activation*>(data);
                          (*activation->chosen)(activation->item);
                        }),
                        new Activation{chosen, item},
                        [](gpointer data, GClosure*) { delete static_cast<Activation*>(data); }, GConnectFlags(0));
  return widget;
}

}  // namespace

GtkWidget* make_title_bar(const Menu& menu, std::function<void(const MenuItem&)> chosen) {
  install_style();
  // A single callback object for the whole menu; the items share it, so it lives as long as the
  // last of them.
  auto shared = std::make_shared<Chooser>(std::move(chosen));
  GtkWidget* bar = gtk_header_bar_new();
  gtk_style_context_add_class(gtk_widget_get_style_context(bar), "brivel-title-bar");
  gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(bar), TRUE);
  // Names before the colon are placed at the left end, in this order; nothing follows it, so the
  // right end has no buttons.
  gtk_header_bar_set_decoration_layout(GTK_HEADER_BAR(bar), "close,minimize,maximize:");
  // An empty title widget: the window's title stays its name for the system, never drawn.
  gtk_header_bar_set_custom_title(GTK_HEADER_BAR(bar), gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0));

  GtkWidget* menu_bar = gtk_menu_bar_new();
  for (const Submenu& submenu : menu.submenus) {
    GtkWidget* top = gtk_menu_item_new_with_label(submenu.title.c_str());
    GtkWidget* items = gtk_menu_new();
    // Each new widget starts with a floating reference that its parent takes over, so nothing
    // needs to be released here.
    for (const MenuItem& item : submenu.items) gtk_menu_shell_append(GTK_MENU_SHELL(items), make_item(item, shared));
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), items);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_bar), top);
  }
  gtk_header_bar_pack_start(GTK_HEADER_BAR(bar), menu_bar);
  gtk_widget_show_all(bar);
  return bar;
}

// The dark rule matches only when both classes are present, so removing this one brings back the
// light colours. Repeating a call with the same value changes nothing.
void set_title_bar_theme(GtkWidget* title_bar, bool dark) {
  GtkStyleContext* style = gtk_widget_get_style_context(title_bar);
  if (dark) {
    gtk_style_context_add_class(style, "dark");
  } else {
    gtk_style_context_remove_class(style, "dark");
  }
}

}  // namespace brivel::desktop::gtk
