/*
 * Runs the application's windows on GTK, each a title bar over a WebKit view that shows pages
 * served from memory under the application's own scheme. start() must succeed first, since it
 * makes the web context every view shares; create_window() then builds a window, wires its signals
 * and loads its page. A page's message comes in through on_message to handle_message, which runs
 * it or hands it to the command handler, and the answer is posted back to the main thread and
 * evaluated in the page. Closing by button, menu, code or page passes through close_request, where
 * handlers can stop it. The window table owns the window objects, which outlive their GTK widgets
 * until a posted cleanup removes them.
 */
#include "desktop/shell/gtk/gtk_shell.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <utility>
#include <vector>

#include "core/json_reader.h"
#include "core/json_writer.h"
#include "core/text.h"
#include "desktop/shell/gtk/gtk_transport_script.h"
#include "desktop/shell/gtk/gtk_window_parts.h"
#include "platform/private_folder.h"

namespace brivel::desktop {

namespace {

// Handed to C functions through data(), which works because a view of a whole literal is followed
// by a terminating zero; a view cut from a longer string would not do.
constexpr std::string_view kScheme = "brivel";
constexpr std::string_view kPageOrigin = "brivel://app/";

// Gives a JSON string literal, quotes included, so the result can stand directly as the value of a
// rejection that is later spliced into a script.
std::string quoted(std::string_view text) {
  std::string out;
  json::append_quoted(out, text);
  return out;
}

// A null address, as a view has before its first load, counts as not the application's page.
bool is_app_page(const char* uri) { return uri && std::string_view(uri).starts_with(kPageOrigin); }

class GtkWindows;

// The window downloads nothing: a link's file would be saved into the host's folders, past the page's
// navigation policy. The view's own menu offers it, and a page could ask for one.
void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) { webkit_download_cancel(download); }

// Of the view's own menu the page needs only these; the rest (open, save or download a link, an image
// or a frame, reload, inspect) reach past the application's pages.
bool kept_in_context_menu(WebKitContextMenuItem* item) {
  // Items without one of these stock actions, custom ones among them, fall to the default and are
  // dropped.
  switch (webkit_context_menu_item_get_stock_action(item)) {
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
      return true;
    default:
      return false;
  }
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
  // Unwanted items are collected first and removed afterwards, because removing one while walking
  // the menu's own list would pull the node out from under the loop.
  std::vector<WebKitContextMenuItem*> dropped;
  for (GList* it = webkit_context_menu_get_items(menu); it; it = it->next) {
    auto* item = static_cast<WebKitContextMenuItem*>(it->data);
    if (!kept_in_context_menu(item)) dropped.push_back(item);
  }
  for (WebKitContextMenuItem* item : dropped) webkit_context_menu_remove(menu, item);
  return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;  // TRUE: no menu at all
}

// A context that keeps the page's site data (its web storage) in `folder` between starts, with
// cookies refused and caches off; or, without a folder or with an unsafe one, a context that keeps
// nothing, said once on stderr.
WebKitWebContext* make_web_context(const std::filesystem::path& folder) {
  // Ephemeral means that storage lives in memory and goes with the context.
  if (folder.empty()) return webkit_web_context_new_ephemeral();
  Result<std::filesystem::path> checked = platform::prepare_private_folder(folder);
  if (!checked) {
    std::fprintf(stderr, "Настройки страницы не сохранятся между запусками: %s\n", checked.error().chain().c_str());
    return webkit_web_context_new_ephemeral();
  }
  // Site data and cache share the one checked folder. The arguments are name and value pairs, so
  // the closing nullptr is what ends the list.
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", checked->c_str(), "base-cache-directory", checked->c_str(), nullptr);
  webkit_website_data_manager_set_persistent_credential_storage_enabled(data, FALSE);
  webkit_website_data_manager_set_itp_enabled(data, FALSE);
  // Never written to disk: no persistent storage is set for them.
  webkit_cookie_manager_set_accept_policy(webkit_website_data_manager_get_cookie_manager(data),
                                          WEBKIT_COOKIE_POLICY_ACCEPT_NEVER);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  // The context holds its own reference to the data manager, so ours can go.
  g_object_unref(data);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  return context;
}

// The work area of every monitor, the primary one first.
std::vector<ScreenArea> screen_areas() {
  std::vector<ScreenArea> areas;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return areas;
  GdkMonitor* primary = gdk_display_get_primary_monitor(display);
  const int count = gdk_display_get_n_monitors(display);
  // The pass with i = -1 takes the primary monitor and the later passes skip it, so it comes first
  // and only once. With monitors A and B and B primary, the result is B, A. With no primary, the
  // first pass is skipped and the rest follow in index order.
  for (int i = -1; i < count; ++i) {
    GdkMonitor* monitor = i < 0 ? primary : gdk_display_get_monitor(display, i);
    if (!monitor || (i >= 0 && monitor == primary)) continue;
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    // A monitor with no usable area is left out, so callers never centre or fit a frame into an
    // empty rectangle.
    if (area.width > 0 && area.height > 0) {
      areas.push_back({double(area.x), double(area.y), double(area.width), double(area.height)});
    }
  }
  return areas;
}

class GtkWindows;

// Sizes in WindowSettings and in kept frames are the whole window, title bar included (on the Mac
// the page runs under a transparent title bar); GTK's sizes are the part below the title bar.
class GtkAppWindow final : public Window {
 public:
  // Makes no widgets: until create_window fills them in, the pointers are null and exists() is
  // false. The host is kept by reference and must outlive the window.
  GtkAppWindow(GtkWindows& host, WindowSettings settings) : host_(host), settings_(std::move(settings)) {}
  // The pending timer holds a bare pointer to this object, so it has to be removed before the
  // object goes.
  ~GtkAppWindow() override { stop_pending_save(); }
  const std::string& label() const override { return settings_.label; }
  // The object can outlive its GTK window. on_destroy clears window_, and from then on the
  // operations that return a Result fail instead of touching a dead widget.
  bool exists() const override { return window_ != nullptr; }
  bool is_minimized() const override { return minimized_; }
  bool is_visible() const override { return window_ && gtk_widget_get_visible(window_); }
  Result<void> show() override {
    if (!window_) return fail("Окно уже закрыто.");
    gtk_widget_show_all(window_);
    gtk_window_present(GTK_WINDOW(window_));
    return {};
  }
  Result<void> unminimize() override {
    if (!window_) return fail("Окно уже закрыто.");
    gtk_window_deiconify(GTK_WINDOW(window_));
    return {};
  }
  Result<void> set_focus() override {
    if (!window_) return fail("Окно уже закрыто.");
    gtk_window_present(GTK_WINDOW(window_));
    return {};
  }
  Result<void> center() override {
    if (!window_) return fail("Окно уже закрыто.");
    std::vector<ScreenArea> areas = screen_areas();
    // With no monitor known there is nothing to compute against, so the placing is left to GTK.
    if (areas.empty()) {
      gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
      return {};
    }
    // Works on the window's present frame, so it is centred on the screen area_of picks for that
    // frame and not necessarily on the primary one.
    const WindowFrame now = current_frame();
    const ScreenArea& area = area_of(now, areas);
    apply_frame(centred_frame(now.size, area, settings_.min_inner_size));
    return {};
  }
  Result<void> close() override;
  bool restore_frame(std::string_view name) override;
  void save_frame(std::string_view name) override;
  void set_frame_autosave_name(std::string_view name) override { autosave_name_ = name; }
  void show_file_panel(const FilePanel& panel, FilePanelDone done) override {
    // The error goes through `done`, so the caller hears of a closed window the same way as of any
    // other outcome.
    if (!window_) return done(fail("Окно уже закрыто."));
    gtk::show_file_chooser(GTK_WINDOW(window_), panel, std::move(done));
  }

 private:
  friend class GtkWindows;
  // Asks for the preferred height, not the allocated one, so it gives an answer before the window
  // is first shown. Without a title bar it is 0.
  int title_bar_height() const {
    gint natural = 0;
    if (title_bar_) gtk_widget_get_preferred_height(title_bar_, nullptr, &natural);
    return natural;
  }
  // The frame as the window has it now (before it is shown: as it was asked for).
  WindowFrame current_frame() const {
    // Adds the title bar to GTK's height: a content part of 800 by 560 under a bar of 40 gives a
    // frame of 800 by 600. Needs a live window_.
    gint x = 0, y = 0, width = 0, height = 0;
    gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
    gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
    return {{double(x), double(y)}, {double(width), double(height + title_bar_height())}};
  }
  // The reverse of current_frame: a frame height of 600 with a bar of 40 asks GTK for 560. The
  // height is kept at 1 or more, since GTK accepts no empty size even when the frame is shorter
  // than the bar.
  void apply_frame(const WindowFrame& frame) {
    const gint width = static_cast<gint>(frame.size.width);
    const gint height = std::max(1, static_cast<gint>(frame.size.height) - title_bar_height());
    // The default size serves a window not yet shown and the resize one already on screen, so the
    // same call works before and after showing.
    gtk_window_set_default_size(GTK_WINDOW(window_), width, height);
    gtk_window_resize(GTK_WINDOW(window_), width, height);
    gtk_window_move(GTK_WINDOW(window_), static_cast<gint>(frame.position.x), static_cast<gint>(frame.position.y));
  }
  // A move or a resize: the frame is saved once things settle, not on every step of a drag.
  void schedule_save() {
    // One timer at most: moves and resizes that arrive while it is pending add nothing, because
    // the save reads the frame when the timer fires, 400 ms after the event that started it.
    // Without an autosave name nothing is scheduled.
    if (autosave_name_.empty() || save_source_ != 0) return;
    save_source_ = g_timeout_add(400, +[](gpointer data) -> gboolean {
      auto* window = static_cast<GtkAppWindow*>(data);
      // Cleared first, because returning G_SOURCE_REMOVE ends this source: a stale id would block
      // later saves and be passed to g_source_remove after its source was gone.
      window->save_source_ = 0;
      if (window->window_) window->save_frame(window->autosave_name_);
      return G_SOURCE_REMOVE;
    }, this);
  }
  void stop_pending_save() {
    if (save_source_ != 0) g_source_remove(save_source_);
    save_source_ = 0;
  }

  GtkWindows& host_;
  WindowSettings settings_;
  // The three widget pointers are borrowed. GTK owns the widgets, and on_destroy sets all three to
  // null together.
  GtkWidget* window_ = nullptr;
  GtkWidget* title_bar_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::uint64_t page_generation_ = 0;  // a new page drops the answers meant for the old one
  // Set when the page sends "close-hook" and cleared when a new load starts. While it is set,
  // close_request asks the page instead of destroying the window.
  bool page_close_hook_ = false;
  bool minimized_ = false;
  bool maximized_ = false;  // a maximised or full-screen frame is not kept: the frame before it is
  std::string autosave_name_;
  guint save_source_ = 0;
  // The latest button press in the view, kept because a window drag asked for by the page has to
  // name the press that began it.
  guint last_button_ = 1;
  int last_x_ = 0;
  int last_y_ = 0;
  guint32 last_time_ = 0;
};

// Owns the shared web context and the table of windows, and supplies the callbacks GTK and WebKit
// call. Those callbacks get bare pointers to it or to its windows, so it must stay at one address
// for as long as the widgets live.
class GtkWindows final : public WindowSystem {
 public:
  explicit GtkWindows(WindowHost host) : host_(std::move(host)) {}
  ~GtkWindows() override {
    for (auto& [label, window] : windows_) {
      if (window->window_) gtk_widget_destroy(window->window_);
    }
    if (context_) g_object_unref(context_);
  }

  Result<void> start();
  std::shared_ptr<Window> window(std::string_view label) override {
    auto it = windows_.find(label);
    // An entry whose GTK window is already destroyed may still wait in the table for forget_later;
    // it is reported as absent.
    return it == windows_.end() || !it->second->window_ ? nullptr : it->second;
  }
  Result<std::shared_ptr<Window>> create_window(const WindowSettings& settings) override;
  // Shows again what "Скрыть Brivel" hid.
  Result<void> show_application() override {
    if (!hidden_) return {};
    hidden_ = false;
    for (auto& [label, window] : windows_) {
      if (window->window_) gtk_widget_show(window->window_);
    }
    return {};
  }
  Result<void> write_clipboard(std::string_view text) override {
    // The length is passed because a string_view need not end in a zero.
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.data(), static_cast<gint>(text.size()));
    return {};
  }
  void evaluate_in_pages(const std::string& script) override {
    for (auto& [label, window] : windows_) {
      // A view that has not reached one of the application's pages is skipped, as it has no
      // transport to receive the script.
      if (window->view_ && is_app_page(webkit_web_view_get_uri(window->view_))) evaluate(*window, script);
    }
  }

  void close_request(GtkAppWindow& window);
  // Drops a destroyed window from the table once its own signal has returned, unless a new window
  // of the same label has taken its place.
  void forget_later(GtkAppWindow& window) {
    (void)host_.proxy->post([this, label = window.label(), gone = &window] {
      // Posted because on_destroy is still using the window, and erasing the last owner there
      // would free it mid-call. `gone` may be dangling by now, so it is first only compared, and
      // followed only once the table proves that it still owns that object.
      auto it = windows_.find(label);
      if (it != windows_.end() && it->second.get() == gone && !gone->exists()) windows_.erase(it);
    });
  }
  FrameStore* frames() { return builder().frames.get(); }
  const AppBuilder& builder() const { return *host_.builder; }
  Shell& shell() { return *host_.shell; }

 private:
  static void serve_scheme(WebKitURISchemeRequest* request, gpointer data);
  static void on_message(WebKitUserContentManager*, WebKitJavascriptResult* message, gpointer data);
  void handle_message(GtkAppWindow& window, std::string_view text);
  void evaluate(GtkAppWindow& window, const std::string& script);
  void destroy(GtkAppWindow& window) {
    // GTK emits "destroy" during this call, so on_destroy has cleared the window's pointers by the
    // time it returns. The object itself stays until the posted erase.
    if (window.window_) gtk_widget_destroy(window.window_);
  }
  void connect_accelerators(GtkWidget* window);
  // The window's and its view's signals, each handler given the GtkAppWindow. Main thread.
  static void connect_window_signals(GtkAppWindow& window);
  static gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data);
  static void on_destroy(GtkWidget*, gpointer data);
  static gboolean on_window_state_event(GtkWidget*, GdkEventWindowState* event, gpointer data);
  static gboolean on_configure_event(GtkWidget*, GdkEvent*, gpointer data);
  static gboolean on_button_press_event(GtkWidget*, GdkEventButton* event, gpointer data);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data);
  void menu_item_chosen(GtkAppWindow& window, const MenuItem& item);
  // The page's theme, or the system's (the dark preference GTK started with) when it chose none.
  void set_theme(std::optional<bool> dark);

  WindowHost host_;
  WebKitWebContext* context_ = nullptr;
  // Keyed by label. The transparent comparator lets a string_view be looked up without making a
  // string.
  std::map<std::string, std::shared_ptr<GtkAppWindow>, std::less<>> windows_;
  bool hidden_ = false;       // "Скрыть Brivel" hid every window
  bool system_dark_ = false;
  // The theme in force, which create_window also applies to new title bars.
  bool dark_ = false;
};

void GtkWindows::set_theme(std::optional<bool> dark) {
  // No choice falls back to the system's preference: on a dark system, choosing light gives false
  // and then clearing the choice gives true again. The GTK setting is shared by the whole process,
  // so every title bar is updated, not just that of the window that asked.
  dark_ = dark.value_or(system_dark_);
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark_ ? TRUE : FALSE, nullptr);
  for (auto& [label, window] : windows_) {
    if (window->title_bar_) gtk::set_title_bar_theme(window->title_bar_, dark_);
  }
}

void GtkWindows::menu_item_chosen(GtkAppWindow& window, const MenuItem& item) {
  using K = MenuItem::Kind;
  // Runs the command in the web view, so it acts on the page's own selection and focus. After the
  // view is destroyed it does nothing.
  const auto edit = [&](const char* command) {
    if (window.view_) webkit_web_view_execute_editing_command(window.view_, command);
  };
  switch (item.kind) {
    case K::Custom:
      for (const MenuEventHandler& handler : builder().menu_event_handlers) handler(shell(), MenuEvent{item.id});
      return;
    case K::Hide:
      // Hiding leaves windows and pages alive; the flag is what lets show_application know there
      // is something to bring back.
      hidden_ = true;
      for (auto& [label, shown] : windows_) {
        if (shown->window_) gtk_widget_hide(shown->window_);
      }
      return;
    case K::ShowAll: (void)show_application(); return;
    case K::Undo: return edit(WEBKIT_EDITING_COMMAND_UNDO);
    case K::Redo: return edit(WEBKIT_EDITING_COMMAND_REDO);
    case K::Cut: return edit(WEBKIT_EDITING_COMMAND_CUT);
    case K::Copy: return edit(WEBKIT_EDITING_COMMAND_COPY);
    case K::Paste: return edit(WEBKIT_EDITING_COMMAND_PASTE);
    case K::SelectAll: return edit(WEBKIT_EDITING_COMMAND_SELECT_ALL);
    case K::Minimize:
      if (window.window_) gtk_window_iconify(GTK_WINDOW(window.window_));
      return;
    case K::CloseWindow:
      // Takes the same road as the window's close button, so handlers and the page can still
      // refuse.
      if (window.window_) close_request(window);
      return;
    case K::HideOthers:
    case K::Separator: return;
  }
}

bool GtkAppWindow::restore_frame(std::string_view name) {
  FrameStore* frames = host_.frames();
  // No store, no live window and no kept frame all end in false, with the window's frame left as
  // it was.
  std::optional<WindowFrame> kept = frames && window_ ? frames->load(name) : std::nullopt;
  if (!kept) return false;
  // The kept frame is fitted to the screens present now, which may differ from those it was saved
  // on.
  apply_frame(fit_frame(*kept, screen_areas(), settings_.min_inner_size));
  return true;
}

void GtkAppWindow::save_frame(std::string_view name) {
  FrameStore* frames = host_.frames();
  // Before the window is shown its frame is only the one asked for; maximised, the one before.
  if (!frames || !window_ || !gtk_widget_get_mapped(window_) || maximized_ || minimized_) return;
  Result<void> saved = frames->save(name, current_frame());
  static bool told = false;  // once per process: a frame is saved on every move
  if (!saved && !told) {
    told = true;
    std::fprintf(stderr, "Не удалось сохранить положение окна: %s\n", saved.error().chain().c_str());
  }
}

Result<void> GtkAppWindow::close() {
  if (!window_) return fail("Окно уже закрыто.");
  // Success means that the request was made, not that the window closed: a handler or the page may
  // keep it open.
  host_.close_request(*this);
  return {};
}

Result<void> GtkWindows::start() {
  // GTK has to be initialised before its settings are read and before WebKit objects are made.
  if (!gtk_init_check(nullptr, nullptr)) return fail("Не удалось запустить GTK: нет дисплея.");
  gboolean prefer_dark = FALSE;
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &prefer_dark, nullptr);
  // Read before set_theme can write the same property; afterwards the property would give the
  // page's choice and no longer the system's.
  system_dark_ = dark_ = prefer_dark != FALSE;
  context_ = make_web_context(builder().web_data_folder);
  g_signal_connect(context_, "download-started", G_CALLBACK(on_download_started), nullptr);
  // Registered before any view exists, since the first page is already loaded through this scheme.
  webkit_web_context_register_uri_scheme(context_, kScheme.data(), &GtkWindows::serve_scheme, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme.data());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme.data());
  return {};
}

void GtkWindows::serve_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* host = static_cast<GtkWindows*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  PageResponse page;
  // An address outside the application's origin, or a missing serve function, gets a 404 with an
  // empty body.
  if (!is_app_page(uri) || !host->builder().context.serve) {
    page.status = 404;
    page.media_type = "text/plain";
  } else {
    page = host->builder().context.serve(webkit_uri_scheme_request_get_path(request), {});
  }
  // The bytes are a copy, so the stream WebKit reads later does not depend on `page`, which ends
  // with this function.
  GBytes* bytes = g_bytes_new(page.body.data(), page.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(page.body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(page.status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, page.media_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (page.content_security_policy) {
    soup_message_headers_append(headers, "Content-Security-Policy", page.content_security_policy->c_str());
  }
  // The headers replace the response's own, so the type goes in again: nosniff needs it.
  soup_message_headers_append(headers, "Content-Type", page.media_type.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  // The response takes ownership of the headers, which is why they are not released below with the
  // other objects.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// What the script message signal carries. The window is held weakly so that the connection, which
// lives with the view's content manager, does not keep the window object alive.
struct MessageTarget {
  GtkWindows* host;
  std::weak_ptr<GtkAppWindow> window;
};

void GtkWindows::on_message(WebKitUserContentManager*, WebKitJavascriptResult* message, gpointer data) {
  auto* target = static_cast<MessageTarget*>(data);
  // The locked pointer also keeps the object alive through handle_message, even if the message
  // destroys the window.
  std::shared_ptr<GtkAppWindow> window = target->window.lock();
  if (!window || !window->view_) return;
  // Only the application's own page has a bridge.
  if (!is_app_page(webkit_web_view_get_uri(window->view_))) return;
  JSCValue* value = webkit_javascript_result_get_js_value(message);
  if (!jsc_value_is_string(value)) return;
  char* text = jsc_value_to_string(value);
  // Copied and freed at once, so no return further on can leak the string.
  std::string copy = text ? text : "";
  g_free(text);
  target->host->handle_message(*window, copy);
}

void GtkWindows::evaluate(GtkAppWindow& window, const std::string& script) {
  if (!window.view_) return;
  // Runs without a callback: the script's result is not read and an error in it goes unreported.
  webkit_web_view_evaluate_javascript(window.view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

// Takes one message of the form {id, kind, name, args}. A "command" goes to the application's
// handler, a "window" message is carried out here. One without an integer id or without a string
// kind and name is dropped unanswered, since a reply is matched to its call by id.
void GtkWindows::handle_message(GtkAppWindow& window, std::string_view text) {
  if (text.size() > kMaxCommandBytes || !text::is_valid_utf8(text)) return;  // no id can be trusted
  Result<json::Value> message = json::parse(text);
  if (!message || !message->is_object()) return;
  const json::Value* id = message->find("id");
  const json::Value* kind = message->find("kind");
  const json::Value* name = message->find("name");
  const json::Value* args = message->find("args");
  if (!id || !id->is_integer() || !kind || !kind->as_string() || !name || !name->as_string()) return;
  // The id is known to be an integer, so its JSON form can be spliced into the answering script as
  // it stands.
  const std::string call = json::write_compact(*id);
  std::weak_ptr<GtkAppWindow> weak = windows_[window.label()];
  const std::uint64_t generation = window.page_generation_;
  // Only posts, so the answer is evaluated on the main thread wherever the reply is given. The
  // generation check matters because every page counts its calls from 1: a late answer to call 7
  // of the old page could otherwise settle call 7 of the new one.
  Reply reply([proxy = host_.proxy, weak, generation, call](bool ok, std::string json) {
    (void)proxy->post([weak, generation, call, ok, json = std::move(json)] {
      std::shared_ptr<GtkAppWindow> target = weak.lock();
      if (!target || !target->view_ || target->page_generation_ != generation) return;  // the page is gone
      // Builds, for example, window.__brivel_native.answer(7,true,null). The value is placed in
      // the script as an expression, so `json` must be valid JSON.
      std::string script = "window.__brivel_native.answer(" + call + "," + (ok ? "true" : "false") + "," + json + ")";
      webkit_web_view_evaluate_javascript(target->view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
    });
  });
  // The transport sends {} when a call has no arguments, so this turns away other shapes such as
  // an array or a bare string.
  if (!args || !args->is_object()) {
    reply.reject(quoted("Аргументы команды должны быть объектом JSON."));
    return;
  }
  const std::string& what = *name->as_string();
  if (*kind->as_string() == "command") {
    CommandRequest request{what, *args, window.label(), reply};
    // A true result means the handler has taken over the answering. With no handler, or one that
    // declines, the call is rejected here so that the page's promise still settles.
    bool taken = builder().command_handler && builder().command_handler(shell(), request);
    if (!taken) reply.reject(unknown_command_rejection(what));
    return;
  }
  if (*kind->as_string() != "window") return;
  if (what == "close-hook") {
    // The transport adds its handler before sending this message, so once the flag is set the page
    // has someone to ask.
    window.page_close_hook_ = true;
  } else if (what == "start-dragging") {
    gtk_window_begin_move_drag(GTK_WINDOW(window.window_), static_cast<gint>(window.last_button_), window.last_x_,
                               window.last_y_, window.last_time_);
  } else if (what == "set-theme") {
    const json::Value* theme = args->find("theme");
    const std::string* chosen = theme ? theme->as_string() : nullptr;
    // Null is a valid theme and means following the system; a missing theme or any other word is
    // rejected.
    if (!theme || !(theme->is_null() || (chosen && (*chosen == "dark" || *chosen == "light")))) {
      reply.reject(quoted("Неверная тема."));
      return;
    }
    set_theme(chosen ? std::optional<bool>(*chosen == "dark") : std::nullopt);
  } else if (what == "close") {
    // Answered before the close, which can destroy the view. An answer that runs after that finds
    // no view and is dropped; if the close is refused, the page receives it.
    reply.resolve("null");
    close_request(window);
    return;
  } else if (what == "destroy") {
    reply.resolve("null");
    destroy(window);
    return;
  } else {
    reply.reject(quoted("Операция окна не разрешена."));
    return;
  }
  reply.resolve("null");
}

void GtkWindows::close_request(GtkAppWindow& window) {
  WindowEvent event;
  event.kind = WindowEvent::Kind::CloseRequested;
  // Every handler runs, even after one has prevented the close. A handler may also destroy the
  // window itself, hence the check of window_ that follows.
  for (const WindowEventHandler& handler : builder().window_event_handlers) handler(shell(), window, event);
  if (event.close_prevented || !window.window_) return;
  if (window.page_close_hook_) {
    // The page decides from here: its transport runs the close handlers and, if none prevents it,
    // sends "destroy", which comes back through handle_message. Until then the window stays open.
    evaluate(window, "window.__brivel_native.closeRequested()");
  } else {
    destroy(window);
  }
}

void GtkWindows::connect_accelerators(GtkWidget* window) {
  GtkAccelGroup* group = gtk_accel_group_new();
  for (const Submenu& submenu : host_.menu->submenus) {
    for (const MenuItem& item : submenu.items) {
      // Only enabled custom items with an accelerator are bound; standard items get no binding
      // here.
      if (item.kind != MenuItem::Kind::Custom || !item.enabled || !item.accelerator) continue;
      const gtk::GtkShortcut shortcut = gtk::gtk_shortcut(*item.accelerator);
      // Carries its own copy of the id, because the closure outlives this loop. The closure's
      // finalizer deletes it.
      struct Chosen {
        GtkWindows* host;
        std::string id;
      };
      GClosure* closure = g_cclosure_new(
          G_CALLBACK(+[](GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer data) -> gboolean {
            auto* chosen = static_cast<Chosen*>(data);
            for (const MenuEventHandler& handler : chosen->host->builder().menu_event_handlers) {
              handler(chosen->host->shell(), MenuEvent{chosen->id});
            }
            // TRUE marks the key as handled, so it is not passed on to the page as well.
            return TRUE;
          }),
          new Chosen{this, item.id}, [](gpointer data, GClosure*) { delete static_cast<Chosen*>(data); });
      // The group takes over the new closure, so it is not released here.
      gtk_accel_group_connect(group, shortcut.key, shortcut.modifiers, GTK_ACCEL_VISIBLE, closure);
    }
  }
  gtk_window_add_accel_group(GTK_WINDOW(window), group);
  // The window keeps its own reference, so the group lives as long as the window needs it.
  g_object_unref(group);
}

gboolean GtkWindows::on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* window = static_cast<GtkAppWindow*>(data);
  window->host_.close_request(*window);
  return TRUE;  // destroyed by us when the close goes through
}

void GtkWindows::on_destroy(GtkWidget*, gpointer data) {
  auto* window = static_cast<GtkAppWindow*>(data);
  // GTK may emit "destroy" more than once for a widget; the handlers must hear of it only once.
  if (!window->window_) return;
  // The pointers are cleared before the handlers run, so a handler that asks finds exists() false
  // and the label free for a new window.
  window->stop_pending_save();
  window->window_ = nullptr;
  window->title_bar_ = nullptr;
  window->view_ = nullptr;
  WindowEvent event;
  event.kind = WindowEvent::Kind::Destroyed;
  for (const WindowEventHandler& handler : window->host_.builder().window_event_handlers) {
    handler(window->host_.shell(), *window, event);
  }
  window->host_.forget_later(*window);
}

gboolean GtkWindows::on_window_state_event(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* window = static_cast<GtkAppWindow*>(data);
  // Each event carries the whole new state, so both flags are set afresh and need no tracking of
  // what changed.
  window->minimized_ = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  window->maximized_ = (event->new_window_state & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN)) != 0;
  return FALSE;
}

gboolean GtkWindows::on_configure_event(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<GtkAppWindow*>(data)->schedule_save();
  // FALSE lets GTK go on with its own handling of the event.
  return FALSE;
}

gboolean GtkWindows::on_button_press_event(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* window = static_cast<GtkAppWindow*>(data);
  window->last_button_ = event->button;
  // Root coordinates, relative to the screen and not the view, are what gtk_window_begin_move_drag
  // expects.
  window->last_x_ = static_cast<int>(event->x_root);
  window->last_y_ = static_cast<int>(event->y_root);
  window->last_time_ = event->time;
  // The press is only noted; FALSE lets the page receive it.
  return FALSE;
}

void GtkWindows::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* window = static_cast<GtkAppWindow*>(data);
  if (event == WEBKIT_LOAD_STARTED) {
    // From here on answers to the previous page's calls no longer match and are dropped. The close
    // hook goes too, since the new page has registered no handler yet.
    window->page_generation_ += 1;
    window->page_close_hook_ = false;
  }
}

gboolean GtkWindows::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                      gpointer data) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // Decisions about responses are left to WebKit's default.
    return FALSE;
  }
  auto* window = static_cast<GtkAppWindow*>(data);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string_view target = uri ? uri : "";
  // Asked about every navigation and new window, including those refused below whatever it
  // returns. An outside link can thus be noticed by the callback while the view stays where it is.
  bool follow = !window->settings_.on_navigation || window->settings_.on_navigation(target);
  // The window shows only the application's own pages; other addresses stay out.
  if (follow && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_app_page(uri)) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

// The handlers get a bare pointer, which holds because the table keeps the object until after
// on_destroy. Both window_ and view_ must exist by now.
void GtkWindows::connect_window_signals(GtkAppWindow& window) {
  GtkAppWindow* w = &window;
  g_signal_connect(w->window_, "delete-event", G_CALLBACK(on_delete_event), w);
  g_signal_connect(w->window_, "destroy", G_CALLBACK(on_destroy), w);
  g_signal_connect(w->window_, "window-state-event", G_CALLBACK(on_window_state_event), w);
  g_signal_connect(w->window_, "configure-event", G_CALLBACK(on_configure_event), w);
  g_signal_connect(w->view_, "button-press-event", G_CALLBACK(on_button_press_event), w);
  g_signal_connect(w->view_, "context-menu", G_CALLBACK(on_context_menu), nullptr);
  g_signal_connect(w->view_, "load-changed", G_CALLBACK(on_load_changed), w);
  g_signal_connect(w->view_, "decide-policy", G_CALLBACK(on_decide_policy), w);
}

Result<std::shared_ptr<Window>> GtkWindows::create_window(const WindowSettings& settings) {
  // Only a live window blocks its label; a destroyed one still in the table is replaced below, and
  // its posted erase then finds another object and leaves it alone.
  if (window(settings.label)) return fail("Окно «" + settings.label + "» уже есть.");
  auto made = std::make_shared<GtkAppWindow>(*this, settings);
  windows_[settings.label] = made;
  GtkAppWindow* w = made.get();

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Keeps the transport out of pages from elsewhere; the list ends with nullptr.
  const gchar* allow[] = {"brivel://app/*", nullptr};
  WebKitUserScript* script = webkit_user_script_new(std::string(gtk::kTransportScript).c_str(),
                                                    WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  // Connected before the handler is registered, so no message can arrive without a receiver.
  g_signal_connect_data(content, "script-message-received::brivel", G_CALLBACK(&GtkWindows::on_message),
                        new MessageTarget{this, made},
                        [](gpointer data, GClosure*) { delete static_cast<MessageTarget*>(data); }, GConnectFlags(0));
  webkit_user_content_manager_register_script_message_handler(content, "brivel");
  // The context and the content manager can be given only at construction, hence g_object_new with
  // properties.
  w->view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                          content, nullptr));
  g_object_unref(content);

  w->window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  w->title_bar_ = gtk::make_title_bar(*host_.menu, [this, w](const MenuItem& item) { menu_item_chosen(*w, item); });
  // set_theme reaches only windows that already exist, so a new title bar is given the current
  // theme here.
  gtk::set_title_bar_theme(w->title_bar_, dark_);
  gtk_window_set_titlebar(GTK_WINDOW(w->window_), w->title_bar_);
  gtk_window_set_title(GTK_WINDOW(w->window_), settings.title.c_str());  // after: a new title bar clears it
  GdkGeometry hints{};
  hints.min_width = static_cast<gint>(settings.min_inner_size.width);
  // GTK's minimum covers the part below the title bar: a minimum of 400 with a bar of 40 becomes
  // 360.
  hints.min_height = std::max(1, static_cast<gint>(settings.min_inner_size.height) - w->title_bar_height());
  gtk_window_set_geometry_hints(GTK_WINDOW(w->window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
  // The default size, fitted to the screen it opens on: it is never larger than that screen.
  std::vector<ScreenArea> areas = screen_areas();
  // The first area is the primary monitor's. With no monitor known the asked size is used
  // unchanged.
  w->apply_frame(areas.empty() ? WindowFrame{{}, settings.inner_size}
                               : centred_frame(settings.inner_size, areas.front(), settings.min_inner_size));
  gtk_container_add(GTK_CONTAINER(w->window_), GTK_WIDGET(w->view_));
  connect_accelerators(w->window_);

  connect_window_signals(*w);

  std::string page = settings.page;
  if (page.starts_with('/')) page.erase(0, 1);
  // Loaded only after the signals are connected, so the first page too is counted by
  // on_load_changed. An invisible window loads its page all the same and waits for show().
  webkit_web_view_load_uri(w->view_, (std::string(kPageOrigin) + page).c_str());
  if (settings.visible) gtk_widget_show_all(w->window_);
  return made;
}

}  // namespace

Result<std::unique_ptr<WindowSystem>> make_gtk_windows(WindowHost host) {
  auto windows = std::make_unique<GtkWindows>(std::move(host));
  // Callers get the window system only once it has started. On failure it is destroyed here,
  // before any context or window was made.
  Result<void> started = windows->start();
  if (!started) return std::unexpected(started.error());
  return std::unique_ptr<WindowSystem>(std::move(windows));
}

}  // namespace brivel::desktop
