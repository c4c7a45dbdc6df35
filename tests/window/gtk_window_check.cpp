// brivel-gtk-window-check: test program. Builds the desktop application on the GTK shell with the
// menu-bar application's own commands, opens the settings window and, once the page has called
// `ui_ready` and painted, checks the real window and saves a screenshot of the screen. Every wait
// polls for what it waits for (painted, the theme taken, the window moved, the chooser shown and
// holding its path) with a generous deadline, so a loaded machine changes how long the check takes,
// not its outcome.
// Run under xvfb-run with HOME and the XDG folders in a temporary folder (gtk_window_check.sh).
//
//   brivel-gtk-window-check [OPTION...] DATA_FOLDER SCREENSHOT
//   --theme dark|light  the system's dark preference when the window opens; the page must follow it
//   --page dark|light   the page must be this one instead (its own stored choice)
//   --choose dark|light then choose that appearance with the page's own switch, see the page take it,
//                       and close the window as its close button would
//   --expect X,Y,W,H    the window's frame (title bar included) must be this one
//   --move X,Y,W,H      then move the window there and close it as its close button would
//   --import PATH       then ask for an import from the page and answer the file chooser with PATH;
//                       the screenshot shows the chooser, and the command's answer is printed
//   --export FOLDER     then ask for an export of a profile "Офис" from the page and answer the save
//                       chooser with FOLDER and the name "Офис" (no extension)
//   --menu quit         then print the title bar's menu ("menu TITLE: ITEM | ITEM") and choose
//                       "Выйти из Brivel", first from the menu, then with Control-Q
//   --context-menu link then right-click a link, and a text field, and print each menu the view offered
//                       and what the window left of it ("context menu link: ITEM | ITEM -> ITEM"); then
//                       ask the view to download a link: it must be cancelled and leave no file in HOME
//   --keep-focus save   at the window's size, edit a profile from the keyboard and save with Control-S
//                       (real key presses), once saved and once refused by the commands: the focus stays
//                       on the field (or goes to the field refused) with its ring, and the toast keeps
//                       clear of it
//   --pages REFERENCES  the demo Mac (BRIVEL_SYSROOT) with the service on: show the overview, profiles,
//                       preferences and about pages at 760x560 and 1120x780, dark and light; SCREENSHOT is
//                       then a folder that gets each as gtk-window-THEME-SIZE-PAGE.png, and each must match
//                       the file of that name in REFERENCES (see kNear and kMostDiffering)
//
// Always: every command the page sends must be known, and the window must lie on the screen.
// Prints "frame X,Y,W,H", "command NAME" and "answer import_profile ok|error JSON"; exits 0 when every
// check held, 1 otherwise.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/desktop_features.h"
#include "controller/check_report.h"
#include "controller/connection_view.h"
#include "controller/snapshot_assembly.h"
#include "core/product.h"
#include "desktop/client_icon/client_icon.h"
#include "desktop/desktop_state_event.h"
#include "desktop/settings_window.h"
#include "desktop/shell/gtk/gtk_shell.h"
#include "network/vpn_clients/network_diagnostics.h"
#include "platform/clock.h"
#include "platform/system_path.h"
#include "profiles/profile_store.h"
#include "updates/update_commands.h"

using namespace brivel;
using namespace brivel::desktop;

namespace {

struct Options {
  std::optional<bool> dark;
  std::optional<bool> page_dark;
  std::optional<bool> choose_dark;
  std::optional<WindowFrame> expect;
  std::optional<WindowFrame> move;
  std::optional<std::string> import;
  std::optional<std::string> export_folder;
  bool menu = false;
  bool context_menu = false;
  bool keep_focus = false;
  std::optional<std::string> references;
  std::filesystem::path data;
  std::string screenshot;
};

Options options;
Shell* shell = nullptr;
bool failed = false;

void check(bool held, const std::string& what) {
  if (held) return;
  std::cerr << "check failed: " << what << std::endl;
  failed = true;
}

std::optional<WindowFrame> parse_frame(const char* text) {
  double x = 0, y = 0, w = 0, h = 0;
  char end = 0;
  if (std::sscanf(text, "%lf,%lf,%lf,%lf%c", &x, &y, &w, &h, &end) != 4) return std::nullopt;
  return WindowFrame{{x, y}, {w, h}};
}

std::string describe(const WindowFrame& f) {
  char text[96];
  std::snprintf(text, sizeof text, "%.0f,%.0f,%.0f,%.0f", f.position.x, f.position.y, f.size.width, f.size.height);
  return text;
}

// The first toplevel of the given type that is shown.
GtkWindow* shown_toplevel(GType type) {
  GList* all = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* it = all; it && !found; it = it->next) {
    if (G_TYPE_CHECK_INSTANCE_TYPE(it->data, type) && gtk_widget_get_mapped(GTK_WIDGET(it->data))) {
      found = GTK_WINDOW(it->data);
    }
  }
  g_list_free(all);
  return found;
}

GtkWindow* settings_window() {
  GList* all = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* it = all; it && !found; it = it->next) {
    if (gtk_widget_get_mapped(GTK_WIDGET(it->data)) && gtk_window_get_title(GTK_WINDOW(it->data)) &&
        std::strcmp(gtk_window_get_title(GTK_WINDOW(it->data)), "Brivel") == 0) {
      found = GTK_WINDOW(it->data);
    }
  }
  g_list_free(all);
  return found;
}

WindowFrame frame_of(GtkWindow* window) {
  gint x = 0, y = 0, w = 0, h = 0, bar = 0;
  gtk_window_get_position(window, &x, &y);
  gtk_window_get_size(window, &w, &h);
  if (GtkWidget* title_bar = gtk_window_get_titlebar(window)) bar = gtk_widget_get_allocated_height(title_bar);
  return {{double(x), double(y)}, {double(w), double(h + bar)}};
}

void save_screenshot() {
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* pixels = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
  GError* error = nullptr;
  check(pixels && gdk_pixbuf_save(pixels, options.screenshot.c_str(), "png", &error, nullptr),
        std::string("screenshot: ") + (error ? error->message : "no pixels"));
  if (error) g_error_free(error);
  if (pixels) g_object_unref(pixels);
}

void finish() { shell->request_exit(failed ? 1 : 0); }

// Runs `then` once `ready` holds, or once `limit` has passed: `then` makes its own checks, so a wait
// that ran out is reported there.
void wait_then(std::function<bool()> ready, std::function<void()> then,
               std::chrono::seconds limit = std::chrono::seconds(60)) {
  struct Wait {
    std::function<bool()> ready;
    std::function<void()> then;
    gint64 deadline;
  };
  auto* wait = new Wait{std::move(ready), std::move(then),
                        g_get_monotonic_time() + std::chrono::microseconds(limit).count()};
  g_timeout_add(50, +[](gpointer data) -> gboolean {
    auto* w = static_cast<Wait*>(data);
    if (!w->ready() && g_get_monotonic_time() < w->deadline) return G_SOURCE_CONTINUE;
    w->then();
    delete w;
    return G_SOURCE_REMOVE;
  }, wait);
}

std::string chooser_path(GtkWindow* chooser) {
  gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
  std::string path = name ? name : "";
  g_free(name);
  return path;
}

void answer_chooser() {
  GtkWindow* chooser = shown_toplevel(GTK_TYPE_FILE_CHOOSER_DIALOG);
  check(chooser != nullptr, "the file chooser is shown");
  save_screenshot();
  if (!chooser) {
    finish();
    return;
  }
  check(gtk_window_get_transient_for(chooser) == settings_window(), "the chooser sits on the settings window");
  check(gtk_window_get_modal(chooser), "the chooser is modal");
  if (options.import) {
    gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(chooser), options.import->c_str());
  } else {
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), options.export_folder->c_str());
    gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), "Офис");
  }
  // The chooser reads the folder before it takes the name: answer once it holds the whole path.
  const std::string expected =
      options.import ? *options.import : (std::filesystem::path(*options.export_folder) / "Офис").string();
  wait_then([chooser, expected] { return chooser_path(chooser) == expected; },
            [chooser, expected] {
              check(chooser_path(chooser) == expected, "the chooser holds " + expected);
              gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
            });
}

GtkWidget* find_menu_bar(GtkWidget* widget) {
  if (GTK_IS_MENU_BAR(widget)) return widget;
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  GtkWidget* found = nullptr;
  for (GList* it = children; it && !found; it = it->next) found = find_menu_bar(GTK_WIDGET(it->data));
  g_list_free(children);
  return found;
}

std::string label_of(GtkWidget* item) {
  if (GTK_IS_SEPARATOR_MENU_ITEM(item)) return "-";
  const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(item));
  std::string text = label ? label : "";
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(item));
  guint key = 0;
  GdkModifierType modifiers{};
  if (GTK_IS_ACCEL_LABEL(child)) gtk_accel_label_get_accel(GTK_ACCEL_LABEL(child), &key, &modifiers);
  if (key != 0) {
    gchar* shown = gtk_accelerator_name(key, modifiers);
    text += std::string(" [") + shown + "]";
    g_free(shown);
  }
  if (!gtk_widget_get_sensitive(item)) text += " (off)";
  return text;
}

// Prints the menu and chooses the quit item; returns it.
GtkWidget* walk_menu(GtkWindow* window) {
  GtkWidget* quit = nullptr;
  GtkWidget* bar = find_menu_bar(gtk_window_get_titlebar(window));
  check(bar != nullptr, "the title bar holds the application menu");
  if (!bar) return nullptr;
  GList* tops = gtk_container_get_children(GTK_CONTAINER(bar));
  for (GList* top = tops; top; top = top->next) {
    std::string line = "menu " + label_of(GTK_WIDGET(top->data)) + ":";
    GtkWidget* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(top->data));
    GList* items = submenu ? gtk_container_get_children(GTK_CONTAINER(submenu)) : nullptr;
    for (GList* item = items; item; item = item->next) {
      line += (item == items ? " " : " | ") + label_of(GTK_WIDGET(item->data));
      if (label_of(GTK_WIDGET(item->data)).starts_with("Выйти из Brivel")) quit = GTK_WIDGET(item->data);
    }
    g_list_free(items);
    std::cout << line << std::endl;
  }
  g_list_free(tops);
  return quit;
}

// The right-clicks of --context-menu: what the view's menu would hold after the window's own handler.
enum class ProbeStage { LinkMenu, FieldMenu, Download };
struct ContextMenuProbe {
  WebKitWebView* view = nullptr;
  ProbeStage stage = ProbeStage::LinkMenu;
  int polls = 0;  // in this stage
  WebKitContextMenu* pending = nullptr;  // the last menu offered, kept to read after its handlers
  std::string offered;                  // "link: ITEM | ITEM": that menu before any handler ran
  std::vector<std::string> menus;       // "link: ITEM | ITEM -> ITEM": offered, then what was left
  bool download_done = false;
  std::optional<int> download_error;
};
ContextMenuProbe probe;

std::string context_action_name(WebKitContextMenuItem* item) {
  switch (webkit_context_menu_item_get_stock_action(item)) {
    case WEBKIT_CONTEXT_MENU_ACTION_COPY: return "copy";
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE: return "paste";
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL: return "select all";
    case WEBKIT_CONTEXT_MENU_ACTION_CUT: return "cut";
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK: return "open link";
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW: return "open link in new window";
    case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK: return "download linked file";
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD: return "copy link address";
    default: return webkit_context_menu_item_is_separator(item) ? "-" : "action " +
        std::to_string(webkit_context_menu_item_get_stock_action(item));
  }
}

std::string menu_items(WebKitContextMenu* menu) {
  std::string line;
  for (GList* it = webkit_context_menu_get_items(menu); it; it = it->next) {
    line += (line.empty() ? "" : " | ") + context_action_name(static_cast<WebKitContextMenuItem*>(it->data));
  }
  return line;
}

// Runs before every handler: what the view offers, and the menu kept to see what the window left.
gboolean on_context_menu_emitted(GSignalInvocationHint*, guint count, const GValue* values, gpointer) {
  if (count < 4 || probe.pending) return TRUE;
  auto* menu = WEBKIT_CONTEXT_MENU(g_value_get_object(&values[1]));
  auto* hit = WEBKIT_HIT_TEST_RESULT(g_value_get_object(&values[3]));
  probe.offered = std::string(webkit_hit_test_result_context_is_link(hit) ? "link: " : "field: ") + menu_items(menu);
  probe.pending = WEBKIT_CONTEXT_MENU(g_object_ref(menu));
  return TRUE;
}

// After the window's own handler, when it left anything: shows no menu, so the next click is the view's.
gboolean suppress_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
  return TRUE;
}

// The menu offered last, as the window's handler left it.
void take_pending_menu() {
  if (!probe.pending) return;
  const std::string line = probe.offered + " -> " + menu_items(probe.pending);
  std::cout << "context menu " << line << std::endl;
  probe.menus.push_back(line);
  g_object_unref(probe.pending);
  probe.pending = nullptr;
}

// A real right-click through the X server, as the user makes it, at (x, y) of the view.
void right_click(int x, int y) {
  gint left = 0, top = 0;
  gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(probe.view)), &left, &top);
  GtkAllocation at{};
  gtk_widget_get_allocation(GTK_WIDGET(probe.view), &at);
  if (!gtk_widget_get_has_window(GTK_WIDGET(probe.view))) left += at.x, top += at.y;
  const std::string column = std::to_string(left + x), row = std::to_string(top + y);
  const gchar* argv[] = {"xdotool", "mousemove", "--sync", column.c_str(), row.c_str(), "click", "3", nullptr};
  GError* error = nullptr;
  gint status = 0;
  const bool ran = g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
                                nullptr, nullptr, &status, &error);
  check(ran && status == 0, std::string("xdotool clicks: ") + (error ? error->message : "exit status"));
  if (error) g_error_free(error);
}

bool file_named_under(const std::filesystem::path& folder, const std::string& name) {
  std::error_code ec;
  // path-ok: this check's own temporary HOME on the host, where a download would have landed
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ec); !ec && it != decltype(it){}; it.increment(ec)) {
    if (it->path().filename().string().starts_with(name)) return true;
  }
  return false;
}

// Polls every 100 ms, for up to 20 seconds a stage: the link's menu, the field's menu, the download's end.
gboolean poll_context_menus(gpointer) {
  const bool late = ++probe.polls > 200;
  take_pending_menu();
  switch (probe.stage) {
    case ProbeStage::LinkMenu:
      if (probe.menus.empty() && !late) return G_SOURCE_CONTINUE;
      probe.stage = ProbeStage::FieldMenu;
      probe.polls = 0;
      right_click(100, 130);
      return G_SOURCE_CONTINUE;
    case ProbeStage::FieldMenu: {
      if (probe.menus.size() < 2 && !late) return G_SOURCE_CONTINUE;
      probe.stage = ProbeStage::Download;
      probe.polls = 0;
      // What the menu's "Download Linked File" does.
      WebKitDownload* download = webkit_web_view_download_uri(probe.view, "http://127.0.0.1:9/brivel-download-probe.txt");
      g_signal_connect(download, "failed", G_CALLBACK(+[](WebKitDownload*, GError* error, gpointer) {
                         probe.download_error = error->code;
                       }), nullptr);
      g_signal_connect(download, "finished", G_CALLBACK(+[](WebKitDownload* done, gpointer) {
                         probe.download_done = true;
                         g_object_unref(done);
                       }), nullptr);
      return G_SOURCE_CONTINUE;
    }
    case ProbeStage::Download:
      if (!probe.download_done && !late) return G_SOURCE_CONTINUE;
      break;
  }
  // The view offered the link's download, and the window left nothing of the link's menu.
  const std::string link = !probe.menus.empty() ? probe.menus[0] : "";
  check(link.starts_with("link: ") && link.find("download linked file") != std::string::npos && link.ends_with(" -> "),
        "the link's menu offered a download and the window left nothing of it");
  const std::string field = probe.menus.size() > 1 ? probe.menus[1] : "";
  const std::string left = field.substr(std::min(field.size(), field.find(" -> ") + 4));
  check(field.starts_with("field: ") && (left == "copy | paste | select all" || left == "paste | select all"),
        "the field's menu keeps only copy, paste and select all");
  check(probe.download_done, "the download ends");
  check(probe.download_error == WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER, "the download is cancelled");
  check(!file_named_under(g_get_home_dir(), "brivel-download-probe"), "no downloaded file in HOME");
  save_screenshot();
  finish();
  return G_SOURCE_REMOVE;
}

void start_context_menu_probe(GtkWindow* window) {
  probe.view = WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(window)));
  g_signal_add_emission_hook(g_signal_lookup("context-menu", WEBKIT_TYPE_WEB_VIEW), 0, on_context_menu_emitted,
                             nullptr, nullptr);
  g_signal_connect(probe.view, "context-menu", G_CALLBACK(suppress_context_menu), nullptr);
  // A link over the page's top-left corner, and a text field below it.
  const char* script =
      "const a = document.createElement('a'); a.href = 'http://127.0.0.1:9/brivel-download-probe.txt';"
      "a.textContent = 'ссылка'; a.style.cssText = 'position:fixed;left:0;top:0;width:200px;height:60px;"
      "display:block;z-index:2147483647;background:#fff;font-size:40px';"
      "const f = document.createElement('input'); f.value = 'текст'; f.style.cssText = 'position:fixed;left:0;"
      "top:100px;width:200px;height:60px;z-index:2147483647';"
      "document.body.append(a, f);";
  webkit_web_view_evaluate_javascript(probe.view, script, -1, nullptr, nullptr, nullptr,
                                      +[](GObject*, GAsyncResult*, gpointer) {
                                        right_click(100, 30);
                                        g_timeout_add(100, poll_context_menus, nullptr);
                                      }, nullptr);
}

void after_move() {
  GtkWindow* window = settings_window();
  if (window) std::cout << "frame " << describe(frame_of(window)) << std::endl;
  std::shared_ptr<Window> main = shell->window("main");
  check(main && main->close(), "the window closes");
}

// Whether the page below the title bar shows more than one colour along a line through its middle:
// a loaded machine paints the page some time after ui_ready.
bool page_painted(GtkWindow* window) {
  const WindowFrame frame = frame_of(window);
  GdkWindow* root = gdk_get_default_root_window();
  const int y = static_cast<int>(frame.position.y + frame.size.height / 2);
  const int x = std::max(0, static_cast<int>(frame.position.x));
  const int width = std::min(static_cast<int>(frame.size.width), gdk_window_get_width(root) - x);
  GdkPixbuf* line = width > 0 ? gdk_pixbuf_get_from_window(root, x, y, width, 1) : nullptr;
  if (!line) return false;
  const guchar* pixels = gdk_pixbuf_get_pixels(line);
  const int channels = gdk_pixbuf_get_n_channels(line);
  bool varied = false;
  for (int i = 1; i < width && !varied; ++i) varied = std::memcmp(pixels, pixels + i * channels, 3) != 0;
  g_object_unref(line);
  return varied;
}

// Whether the page's canvas near the window's bottom-right corner is dark (or light, as asked).
bool page_is(const WindowFrame& frame, bool dark) {
  GdkPixbuf* corner = gdk_pixbuf_get_from_window(gdk_get_default_root_window(),
                                                 static_cast<int>(frame.position.x + frame.size.width) - 20,
                                                 static_cast<int>(frame.position.y + frame.size.height) - 20, 1, 1);
  const int brightness = corner ? gdk_pixbuf_get_pixels(corner)[0] + gdk_pixbuf_get_pixels(corner)[1] : -1;
  if (corner) g_object_unref(corner);
  return dark ? brightness >= 0 && brightness < 128 : brightness > 384;
}

void check_page_theme(const WindowFrame& frame, bool dark) {
  check(page_is(frame, dark), std::string("the page is ") + (dark ? "dark" : "light"));
}

// The theme the page must show once it has painted, if any: without a stored choice the page
// follows the system's preference.
std::optional<bool> expected_page_theme() { return options.page_dark ? options.page_dark : options.dark; }

// The window is up and painted, in the theme and frame asked for.
bool page_settled() {
  GtkWindow* window = settings_window();
  if (!window || !page_painted(window)) return false;
  const WindowFrame frame = frame_of(window);
  if (std::optional<bool> dark = expected_page_theme(); dark && !page_is(frame, *dark)) return false;
  return !options.expect || frame == *options.expect;
}

bool window_theme_is(bool dark) {
  GtkWindow* window = settings_window();
  return window && page_is(frame_of(window), dark);
}

void after_choice() {
  GtkWindow* window = settings_window();
  if (window) check_page_theme(frame_of(window), *options.choose_dark);
  save_screenshot();
  std::shared_ptr<Window> main = shell->window("main");
  check(main && main->close(), "the window closes");
}

// ---- --pages: the window's pages on the demo Mac with the service on, against their references.

// A pixel differs from its reference when a channel differs by more than kNear; a shot matches while
// at most kMostDiffering of its pixels differ. Anti-aliasing of the same fonts moves a few edge pixels
// slightly; a changed colour, text or layout changes far more.
constexpr int kNear = 8;
constexpr double kMostDiffering = 0.004;

// The demo Mac's state as the menu-bar application shows it once the service is on and healthy: the
// network facts read from the Mac itself (routes, the Cisco service, the AmneziaWG tunnel), the routing
// daemon's report of a ready pass with both VPNs, and answered internet checks. The times are fixed so
// that the shots can be compared.
settings::Snapshot healthy_snapshot() {
  const platform::Clock& clock = platform::real_clock();
  Result<config::Config> profile = profiles::load_active_config();
  const network::NetworkDiagnostics report = network::read_network_diagnostics(profile ? *profile : config::Config{});
  const settings::DirectRules rules{{"example.org"}, {"news.example.com"}, {*settings::Ipv4Address::parse("203.0.113.7")}};
  controller::ControllerState state;
  state.power_state = settings::PowerState::Running;
  state.routing_supported = true;
  state.routing_enabled = true;
  state.first_check_pending = false;
  state.cisco_client = controller::cisco_client_from_status(report);
  state.last_report = report;
  state.connection_text = "Проверка в 12:00:00 · " + controller::tray_status_line(report);
  state.baseline = controller::Baseline{clock.monotonic_now(), {false, connectivity::ProbeStatus::Answered,
                                                          connectivity::ProbeStatus::Answered, true}};
  const auto wall = std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
  state.status.version = std::string(kVersion);
  state.status.updated_at = static_cast<std::uint64_t>(wall);
  state.status.ready = true;
  state.status.mode = settings::RoutingMode::Together;
  state.status.public_zones_active = true;
  state.status.corporate_blocking = false;
  state.status.applied_rules = rules;
  state.status.message = "Рабочие домены через корпоративный VPN · прямые правила активны · остальной IPv4 через Amnezia";
  controller::SnapshotInputs inputs;
  inputs.now = clock.monotonic_now();
  inputs.wall_now = clock.wall_now();
  inputs.saved_rules = rules;
  inputs.icon_of = [](const network::VpnClient& client) {
    return desktop::client_icon_url(client, desktop::icon_cache_folder()).icon;
  };
  if (std::optional<network::VpnClient> amnezia = network::find_catalogue_client("AmneziaVPN")) {
    inputs.amnezia_icon = desktop::client_icon_url(*amnezia, desktop::icon_cache_folder()).icon;
  }
  return controller::build_snapshot(state, {"Brivel включена", "power-off", true}, true, inputs);
}

struct PageShot {
  int width;
  int height;
  bool dark;
  const char* page;
  const char* label;  // the sidebar entry's, and the page's heading
};

// Each size once, each theme chosen once a size: the fewest changes between shots.
const PageShot kTour[] = {
    {760, 560, true, "overview", "Обзор"},      {760, 560, true, "profiles", "Профили"},
    {760, 560, true, "preferences", "Основные"}, {760, 560, true, "about", "О программе"},
    {760, 560, false, "about", "О программе"},  {760, 560, false, "preferences", "Основные"},
    {760, 560, false, "profiles", "Профили"},    {760, 560, false, "overview", "Обзор"},
    {1120, 780, false, "overview", "Обзор"},    {1120, 780, false, "profiles", "Профили"},
    {1120, 780, false, "preferences", "Основные"}, {1120, 780, false, "about", "О программе"},
    {1120, 780, true, "about", "О программе"},  {1120, 780, true, "preferences", "Основные"},
    {1120, 780, true, "profiles", "Профили"},    {1120, 780, true, "overview", "Обзор"},
};

struct Tour {
  std::size_t at = 0;
  gint64 match_deadline = 0;  // until when a shot unlike its reference is looked at again
  std::string heading;     // the page's heading, as the view last answered
  GdkPixbuf* last = nullptr;  // the window's previous look
  int same_looks = 0;
};
Tour tour;

WebKitWebView* view_of(GtkWindow* window) { return WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(window))); }

// Runs `script` in the page; its value, as text, lands in `into` ("error: ..." when it threw).
void evaluate_into(const std::string& script, std::string* into) {
  GtkWindow* window = settings_window();
  if (!window) return;
  webkit_web_view_evaluate_javascript(
      view_of(window), script.c_str(), -1, nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        auto* out = static_cast<std::string*>(data);
        if (value) {
          gchar* text = jsc_value_to_string(value);
          *out = text ? text : "";
          g_free(text);
          g_object_unref(value);
        }
        if (error) {
          *out = std::string("error: ") + error->message;
          g_error_free(error);
        }
      },
      into);
}

void run_script(const std::string& script) {
  if (GtkWindow* window = settings_window()) {
    webkit_web_view_evaluate_javascript(view_of(window), script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  }
}

GdkPixbuf* window_look() {
  GtkWindow* window = settings_window();
  if (!window) return nullptr;
  const WindowFrame frame = frame_of(window);
  return gdk_pixbuf_get_from_window(gdk_get_default_root_window(), static_cast<int>(frame.position.x),
                                    static_cast<int>(frame.position.y), static_cast<int>(frame.size.width),
                                    static_cast<int>(frame.size.height));
}

// Whether the window's look has held still over three looks in a row (a page change fades).
bool look_settled() {
  GdkPixbuf* look = window_look();
  if (!look) return false;
  const bool same = tour.last && gdk_pixbuf_get_byte_length(look) == gdk_pixbuf_get_byte_length(tour.last) &&
                    std::memcmp(gdk_pixbuf_read_pixels(look), gdk_pixbuf_read_pixels(tour.last),
                                gdk_pixbuf_get_byte_length(look)) == 0;
  tour.same_looks = same ? tour.same_looks + 1 : 0;
  if (tour.last) g_object_unref(tour.last);
  tour.last = look;
  return tour.same_looks >= 2;
}

// The share of pixels that differ (kNear); 1 when the sizes differ.
double differing_share(GdkPixbuf* shot, GdkPixbuf* reference) {
  const int width = gdk_pixbuf_get_width(shot), height = gdk_pixbuf_get_height(shot);
  if (width != gdk_pixbuf_get_width(reference) || height != gdk_pixbuf_get_height(reference)) return 1;
  const guchar* a = gdk_pixbuf_read_pixels(shot);
  const guchar* b = gdk_pixbuf_read_pixels(reference);
  const int stride_a = gdk_pixbuf_get_rowstride(shot), stride_b = gdk_pixbuf_get_rowstride(reference);
  const int channels_a = gdk_pixbuf_get_n_channels(shot), channels_b = gdk_pixbuf_get_n_channels(reference);
  long differing = 0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const guchar* p = a + y * stride_a + x * channels_a;
      const guchar* q = b + y * stride_b + x * channels_b;
      for (int c = 0; c < 3; ++c) {
        if (std::abs(int(p[c]) - int(q[c])) > kNear) {
          ++differing;
          break;
        }
      }
    }
  }
  return double(differing) / (double(width) * height);
}

void next_page_shot();

void take_page_shot() {
  const PageShot& shot = kTour[tour.at];
  const std::string name = std::string("gtk-window-") + (shot.dark ? "dark" : "light") + "-" +
                           std::to_string(shot.width) + "x" + std::to_string(shot.height) + "-" + shot.page + ".png";
  GdkPixbuf* look = tour.last;
  const bool still = tour.same_looks >= 2;
  tour.last = nullptr;
  tour.same_looks = 0;
  GError* error = nullptr;
  GdkPixbuf* reference = gdk_pixbuf_new_from_file((*options.references + "/" + name).c_str(), &error);
  const double share = look && reference ? differing_share(look, reference) : 1;
  // A page still taking in a late answer settles again: look until it matches or the time is up.
  if (share > kMostDiffering && reference && g_get_monotonic_time() < tour.match_deadline) {
    if (look) g_object_unref(look);
    g_object_unref(reference);
    wait_then(look_settled, take_page_shot);
    return;
  }
  check(tour.heading == shot.label, name + ": the page's heading is " + shot.label + " (seen: " + tour.heading + ")");
  check(still, name + ": the window's look held still");
  const std::string saved = options.screenshot + "/" + name;
  if (look) {
    GError* saving = nullptr;
    check(gdk_pixbuf_save(look, saved.c_str(), "png", &saving, nullptr),
          "save " + saved + ": " + (saving ? saving->message : ""));
    if (saving) g_error_free(saving);
    g_object_unref(look);
  }
  if (!reference) {
    check(false, name + ": no reference (" + (error ? error->message : "") + "); this run's is " + saved);
  } else {
    char line[160];
    std::snprintf(line, sizeof line, "%s: %.3f %% of the pixels differ from the reference", name.c_str(), share * 100);
    std::cout << line << std::endl;
    check(share <= kMostDiffering, std::string(line) + " (at most " + std::to_string(kMostDiffering * 100) +
                                       " %); this run's is " + saved);
    g_object_unref(reference);
  }
  if (error) g_error_free(error);
  ++tour.at;
  next_page_shot();
}

void show_tour_page() {
  const PageShot& shot = kTour[tour.at];
  tour.heading.clear();
  tour.match_deadline = g_get_monotonic_time() + 15 * G_USEC_PER_SEC;
  run_script(std::string("[...document.querySelectorAll('.sidebar button')].find((b) => b.textContent.trim()"
                         ".startsWith('") + shot.label + "')).click()");
  // The heading once no page change is under way.
  const std::string ask =
      "document.querySelector('[class*=\"-enter-active\"], [class*=\"-leave-active\"]') ? '' : "
      "document.querySelector('h1')?.textContent.trim() ?? ''";
  wait_then([ask, label = std::string(shot.label)] {
              if (tour.heading != label) {
                evaluate_into(ask, &tour.heading);
                return false;
              }
              return look_settled();
            },
            take_page_shot);
}

void next_page_shot() {
  if (tour.at == std::size(kTour)) {
    finish();
    return;
  }
  const PageShot& shot = kTour[tour.at];
  GtkWindow* window = settings_window();
  if (!window) {
    check(false, "the settings window stays open");
    finish();
    return;
  }
  const WindowFrame frame = frame_of(window);
  if (frame.size.width != shot.width || frame.size.height != shot.height) {
    const int bar = gtk_widget_get_allocated_height(gtk_window_get_titlebar(window));
    gtk_window_resize(window, shot.width, shot.height - bar);
    wait_then([shot] {
      GtkWindow* resized = settings_window();
      const WindowFrame now = resized ? frame_of(resized) : WindowFrame{};
      return now.size.width == shot.width && now.size.height == shot.height;
    }, [shot] {
      GtkWindow* resized = settings_window();
      const WindowFrame now = resized ? frame_of(resized) : WindowFrame{};
      check(now.size.width == shot.width && now.size.height == shot.height,
            "the window takes " + std::to_string(shot.width) + "x" + std::to_string(shot.height));
      next_page_shot();
    });
    return;
  }
  if (!page_is(frame, shot.dark)) {
    run_script(std::string("document.querySelector('button[aria-label=\"") +
               (shot.dark ? "Тёмная тема" : "Светлая тема") + "\"]').click()");
    wait_then([shot] { return window_theme_is(shot.dark); }, [shot] {
      check(window_theme_is(shot.dark), std::string("the page turns ") + (shot.dark ? "dark" : "light"));
      show_tour_page();
    });
    return;
  }
  show_tour_page();
}

// ---- --keep-focus: saves from the keyboard, as a user makes them.

// Real key presses through the X server to the window under the pointer (the page's header), in one
// xdotool run that goes on while the window handles them.
void press_keys(const std::vector<std::string>& keys) {
  GtkWindow* window = settings_window();
  if (!window) return;
  const WindowFrame frame = frame_of(window);
  const std::string column = std::to_string(static_cast<int>(frame.position.x) + 300);
  const std::string row = std::to_string(static_cast<int>(frame.position.y) + 70);
  std::vector<const gchar*> argv = {"xdotool", "mousemove", column.c_str(), row.c_str(), "key", "--clearmodifiers",
                                    "--delay", "30"};
  for (const std::string& key : keys) argv.push_back(key.c_str());
  argv.push_back(nullptr);
  GError* error = nullptr;
  GPid child = 0;
  const bool ran = g_spawn_async(nullptr, const_cast<gchar**>(argv.data()), nullptr,
                                 GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr, nullptr, &child,
                                 &error);
  check(ran, std::string("xdotool starts: ") + (error ? error->message : ""));
  if (error) g_error_free(error);
  if (ran) {
    g_child_watch_add(child, +[](GPid pid, gint status, gpointer) {
      check(g_spawn_check_wait_status(status, nullptr), "xdotool presses the keys");
      g_spawn_close_pid(pid);
    }, nullptr);
  }
}

// The toast's text, the focused element and whether the toast keeps clear of it, in one line.
constexpr std::string_view kFocusFacts =
    "(() => { const t = document.querySelector('.toast'); const f = document.activeElement;"
    " const a = t?.getBoundingClientRect(); const b = f?.getBoundingClientRect();"
    " return ['toast=' + (t?.querySelector('.toast__text')?.textContent.trim() ?? ''),"
    " 'field=' + (f?.getAttribute('data-field') ?? f?.tagName ?? ''), 'value=' + (f?.value ?? ''),"
    " 'ring=' + !!f?.matches(':focus-visible'), 'invalid=' + (f?.getAttribute('aria-invalid') ?? ''),"
    " 'clear=' + (!a || !b || a.bottom <= b.top || a.top >= b.bottom)].join('|'); })()";

std::string focus_facts;
std::string heading;

bool facts_say(std::string_view part) { return focus_facts.find(part) != std::string::npos; }

// Waits for the toast that starts with `toast`, then checks what `expected` lists and that the toast
// keeps clear of the focused element.
void after_save(const std::string& what, const std::string& toast, std::vector<std::string> expected,
                std::function<void()> then) {
  focus_facts.clear();
  // The page marks and focuses a refused field after it shows the toast: wait for the whole picture.
  wait_then([toast, expected] {
              evaluate_into(std::string(kFocusFacts), &focus_facts);
              return facts_say("toast=" + toast) && facts_say("|clear=true") &&
                     std::ranges::all_of(expected, [](const std::string& part) { return facts_say(part); });
            },
            [what, toast, expected, then] {
              std::cout << what << ": " << focus_facts << std::endl;
              check(facts_say("toast=" + toast), what + ": the toast says " + toast);
              for (const std::string& part : expected) check(facts_say(part), what + ": " + part);
              check(facts_say("|clear=true"), what + ": the toast keeps clear of the focused element");
              then();
            },
            std::chrono::seconds(30));
}

void refused_save() {
  // A zone the commands refuse, typed at the end of the domains field.
  run_script("[...document.querySelectorAll('[role=tab]')].find((t) => t.textContent.trim() === 'Рабочие ресурсы')"
             ".click()");
  focus_facts.clear();
  wait_then([] {
              evaluate_into("document.querySelector('textarea[data-field=resources]') ? 'shown' : ''", &focus_facts);
              return focus_facts == "shown";
            },
            [] {
              run_script("{ const f = document.querySelector('textarea[data-field=resources]'); f.focus();"
                         " f.setSelectionRange(f.value.length, f.value.length); }");
              press_keys({"ctrl+End", "Return", "h", "t", "t", "p", "s", "colon", "slash", "slash", "b", "a", "d",
                          "slash", "ctrl+s"});
              after_save("refused", "Профиль", {"field=resources", "invalid=true", "ring=true"}, [] {
                // The shot once the screen shows the toast and the marked field.
                tour.same_looks = 0;
                wait_then(look_settled, [] {
                  save_screenshot();
                  finish();
                }, std::chrono::seconds(10));
              });
            });
}

void start_keyboard_save() {
  run_script("[...document.querySelectorAll('.sidebar button')].find((b) => b.textContent.trim()"
             ".startsWith('Профили')).click()");
  wait_then([] {
              evaluate_into("document.querySelector('h1')?.textContent.trim() ?? ''", &heading);
              return heading == "Профили";
            },
            [] {
              // The keyboard's focus in the window and its view, as a click would give it.
              GtkWindow* window = settings_window();
              if (window) {
                gtk_window_present(window);
                gtk_widget_grab_focus(gtk_bin_get_child(GTK_BIN(window)));
              }
              // The page comes in after the header names it: focus the field once it is there.
              focus_facts.clear();
              wait_then([] {
                          evaluate_into("{ const f = document.querySelector('.profile-selector__name input');"
                                        " if (f && document.activeElement !== f) { f.focus();"
                                        " f.setSelectionRange(f.value.length, f.value.length); } }" +
                                            std::string(kFocusFacts),
                                        &focus_facts);
                          return facts_say("|field=INPUT|");
                        },
                        [] {
                          std::cout << "focused: " << focus_facts << std::endl;
                          check(facts_say("|field=INPUT|"), "the profile's name field takes the focus");
                          press_keys({"End", "2", "ctrl+s"});
                          after_save("saved", "Профили сохранены", {"field=INPUT", "value=Основной2", "ring=true"},
                                     refused_save);
                        });
            });
}

void on_page_shown() {
  GtkWindow* window = settings_window();
  check(window != nullptr, "the settings window is shown");
  if (!window) {
    finish();
    return;
  }
  check(page_painted(window), "the page is painted");
  const WindowFrame frame = frame_of(window);
  std::cout << "frame " << describe(frame) << std::endl;
  GdkWindow* root = gdk_get_default_root_window();
  const int screen_w = gdk_window_get_width(root);
  const int screen_h = gdk_window_get_height(root);
  check(frame.position.x >= 0 && frame.position.y >= 0 && frame.position.x + frame.size.width <= screen_w &&
            frame.position.y + frame.size.height <= screen_h,
        "the window lies on the " + std::to_string(screen_w) + "x" + std::to_string(screen_h) + " screen");
  check(frame.size.width >= 760 && frame.size.height >= 560, "the window keeps its minimum size");
  if (options.expect) check(frame == *options.expect, "the frame is " + describe(*options.expect));
  if (std::optional<bool> dark = expected_page_theme()) check_page_theme(frame, *dark);

  if (options.choose_dark) {
    auto* view = WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(window)));
    const std::string script = std::string("document.querySelector('button[aria-label=\"") +
                               (*options.choose_dark ? "Тёмная тема" : "Светлая тема") + "\"]').click()";
    webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    wait_then([] { return window_theme_is(*options.choose_dark); }, after_choice);
  } else if (options.move) {
    const WindowFrame& to = *options.move;
    const int bar = gtk_widget_get_allocated_height(gtk_window_get_titlebar(window));
    gtk_window_move(window, static_cast<gint>(to.position.x), static_cast<gint>(to.position.y));
    gtk_window_resize(window, static_cast<gint>(to.size.width), static_cast<gint>(to.size.height) - bar);
    wait_then([to] {
      GtkWindow* moved = settings_window();
      return moved && frame_of(moved) == to;
    }, after_move);
  } else if (options.menu) {
    save_screenshot();
    if (GtkWidget* quit = walk_menu(window)) {
      std::cout << "choose menu" << std::endl;
      gtk_menu_item_activate(GTK_MENU_ITEM(quit));
      std::cout << "press Control-Q" << std::endl;
      check(gtk_accel_groups_activate(G_OBJECT(window), GDK_KEY_q, GDK_CONTROL_MASK), "Control-Q is taken");
    }
    finish();
  } else if (options.context_menu) {
    start_context_menu_probe(window);
  } else if (options.references) {
    next_page_shot();
  } else if (options.keep_focus) {
    start_keyboard_save();
  } else if (options.import || options.export_folder) {
    auto* view = WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(window)));
    const char* script =
        options.import ? "window.__BRIVEL_TRANSPORT__.invoke('import_profile').catch(() => {})"
                       : "window.__BRIVEL_TRANSPORT__.invoke('export_profile', {profile: {name: 'Офис', config: "
                         "{vpn_hosts: [], corporate_resources: [], dns_resolver: '1.1.1.1', "
                         "connection_timeout_seconds: 180}}}).catch(() => {})";
    webkit_web_view_evaluate_javascript(view, script, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    wait_then([] { return shown_toplevel(GTK_TYPE_FILE_CHOOSER_DIALOG) != nullptr; }, answer_chooser);
  } else {
    save_screenshot();
    finish();
  }
}

bool parse_options(int argc, char** argv) {
  int i = 1;
  for (; i + 1 < argc && std::strncmp(argv[i], "--", 2) == 0; i += 2) {
    const std::string name = argv[i];
    const char* value = argv[i + 1];
    if (name == "--theme" && (std::strcmp(value, "dark") == 0 || std::strcmp(value, "light") == 0)) {
      options.dark = std::strcmp(value, "dark") == 0;
    } else if ((name == "--page" || name == "--choose") &&
               (std::strcmp(value, "dark") == 0 || std::strcmp(value, "light") == 0)) {
      (name == "--page" ? options.page_dark : options.choose_dark) = std::strcmp(value, "dark") == 0;
    } else if (name == "--expect" && parse_frame(value)) {
      options.expect = parse_frame(value);
    } else if (name == "--move" && parse_frame(value)) {
      options.move = parse_frame(value);
    } else if (name == "--menu" && std::strcmp(value, "quit") == 0) {
      options.menu = true;
    } else if (name == "--context-menu" && std::strcmp(value, "link") == 0) {
      options.context_menu = true;
    } else if (name == "--export") {
      options.export_folder = value;
    } else if (name == "--import") {
      options.import = value;
    } else if (name == "--keep-focus" && std::strcmp(value, "save") == 0) {
      options.keep_focus = true;
    } else if (name == "--pages") {
      options.references = value;
    } else {
      return false;
    }
  }
  if (argc - i != 2) return false;
  options.data = argv[i];
  options.screenshot = argv[i + 1];
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (!parse_options(argc, argv)) {
    std::cerr << "usage: brivel-gtk-window-check [--theme dark|light] [--page dark|light] [--choose dark|light] "
                 "[--expect X,Y,W,H] [--move X,Y,W,H] [--import PATH] [--pages REFERENCES] DATA_FOLDER SCREENSHOT\n";
    return 2;
  }
  if (options.references) {
    if (Result<void> root = platform::check_sysroot(); !root) {
      std::cerr << root.error().chain() << "\n";
      return 1;
    }
  }
  if (!gtk_init_check(nullptr, nullptr)) {
    std::cerr << "no display\n";
    return 1;
  }
  if (options.dark) g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", *options.dark, nullptr);
  // No motion for the compared shots: the view then reports a reduced-motion preference to the page.
  if (options.references) g_object_set(gtk_settings_get_default(), "gtk-enable-animations", FALSE, nullptr);

  auto page_events = std::make_shared<updates::ShellPageEvents>();
  auto updates = updates::UpdateApplication::make(page_events, updates::UpdaterSettings{}, std::string(kVersion));
  DesktopAppParts parts = app::application_parts(updates);
  parts.profile_path = [] { return Result<std::filesystem::path>(options.data / "profile.json"); };
  Result<AppBuilder> builder = build_desktop_app(std::move(parts));
  if (!builder) {
    std::cerr << builder.error().chain() << "\n";
    return 1;
  }
  builder->command_handler = [inner = std::move(builder->command_handler)](Shell& target, CommandRequest& request) {
    std::cout << "command " << request.name << std::endl;
    if (request.name == "import_profile" || request.name == "export_profile") {
      request.reply = Reply([original = request.reply, name = request.name](bool ok, std::string json) mutable {
        std::cout << "answer " << name << " " << (ok ? "ok " : "error ") << json << std::endl;
        ok ? original.resolve(json) : original.reject(json);
        (void)shell->proxy()->post(finish);
      });
    }
    const bool taken = inner && inner(target, request);
    check(taken, "the command " + request.name + " is known");
    if (request.name == "ui_ready") wait_then(page_settled, on_page_shown);
    return taken;
  };
  builder->window_event_handlers.push_back([](Shell&, Window&, WindowEvent& event) {
    if (event.kind == WindowEvent::Kind::Destroyed && (options.move || options.choose_dark)) finish();
  });
  Result<std::unique_ptr<Shell>> built = build_gtk_shell(std::move(*builder), &make_gtk_windows);
  if (!built) {
    std::cerr << built.error().chain() << "\n";
    return 1;
  }
  shell = built->get();
  page_events->attach(*shell);
  if (options.references) desktop::emit_desktop_state(*shell, healthy_snapshot());
  Result<void> opened = open_main_window(*shell, false, [](std::string action) { std::cout << "action " << action << std::endl; });
  if (!opened) {
    std::cerr << opened.error().chain() << "\n";
    return 1;
  }
  // Only a check that never gets going ends here: each wait above has its own deadline.
  g_timeout_add_seconds(200, [](gpointer) -> gboolean {
    check(false, "the check ends within 200 seconds (the page calls ui_ready)");
    finish();
    return G_SOURCE_REMOVE;
  }, nullptr);
  return shell->run([](Shell&, RunEvent& event) {
    if (event.kind == RunEvent::Kind::ExitRequested && !event.exit_code) event.prevent_exit();
  });
}
