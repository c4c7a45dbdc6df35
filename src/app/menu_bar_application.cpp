/*
 * Starts the menu-bar application, joins the controller to the shell, tray, notifier, routing
 * files and worker threads, and runs the event loop until it ends. Small adapter classes implement
 * the controller's ports by forwarding to those subsystems; one static Application owns them, and
 * the ports are set to plain pointers into it. prepare_application builds the shell and yields the
 * controller and its context, the ports are filled next, and then both objects are moved into the
 * loop. If the loop ends well after a restart request, the last step starts the installed
 * executable.
 */
#include "app/menu_bar_application.h"

#include <unistd.h>

#include <cstdlib>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include <fmt/core.h>

#include "app/desktop_features.h"
#include "app/page_desktop_state.h"
#include "control/tool_runner.h"
#include "core/product.h"
#include "desktop/app/desktop_app.h"
#include "desktop/desktop_state_event.h"
#include "controller/loop/event_loop.h"
#include "desktop/settings_window.h"
#include "desktop/shell/gtk/gtk_shell.h"
#include "desktop/shell/gtk/window_system.h"
#include "desktop/store.h"
#include "domain_routing/routing_folder.h"
#include "domain_routing/service/install.h"
#include "domain_routing/service/installation.h"
#include "domain_routing/service/power.h"
#include "domain_routing/service/routing_status_reader.h"
#include "notifications/notifier.h"
#include "operation/last_operation.h"
#include "platform/clock.h"
#include "platform/program_modules.h"
#include "platform/sysroot_files.h"
#include "session/session_file.h"
#include "controller/application_start.h"
#include "controller/application_updates.h"
#include "controller/controller_loop.h"
#include "tray/status_notifier_item.h"
#include "tray/tray_indicator.h"
#include "controller/indicator_tray.h"
#include "controller/workers/monitors.h"
#include "controller/workers/thread_launcher.h"
#include "updates/release_settings.h"
#include "updates/update_commands.h"
#include "updates/updater.h"

namespace brivel::app {
namespace {

// The line is written by its length because a string_view need not end in a null byte. The flush
// matters because the process leaves with _Exit, which need not write out buffered output.
void write_error_line(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

// Keeps no state of its own, so Application holds it by value and can lend its address for the
// whole run.
class LastOperationStore final : public controller::ReportStore {
 public:
  Result<void> save_last_operation(const settings::OperationReport& report) override {
    return operation::save_last_operation(report);
  }
};

// The controller's restart: the shell ends its loop with kRestartExitCode and the application then
// starts the installed bundle (run_menu_bar_application). Main thread.
class ShellRestart final : public controller::ApplicationPort {
 public:
  explicit ShellRestart(desktop::Shell& shell) : shell_(shell) {}
  void restart() override {
    // The flag is set before the loop is told to end, so that run_menu_bar_application can tell a
    // restart from an ordinary quit once the loop has returned.
    requested_ = true;
    shell_.restart();
  }
  bool requested() const { return requested_; }

 private:
  desktop::Shell& shell_;
  bool requested_ = false;
};

// Starts the bundle's executable, now the installed release, as the menu-bar application (no
// arguments), from the simulated Mac like every program. "app.lock" is already released; the new
// instance takes it once this process has gone.
Result<void> start_installed_bundle(const std::filesystem::path& executable) {
  // An empty path means there is no bundle to start, and it is reported before start_program is
  // given an empty name.
  if (executable.empty()) return fail("Не удалось перезапустить Brivel: программа запущена не из пакета Brivel.app");
  // The new instance gets this process's error stream for its output. Only a failed start is
  // reported; the returned process number is dropped and nothing waits for it.
  Result<int> started = control::start_program(executable.string(), {}, STDERR_FILENO);
  if (!started) return fail(started.error().context("Не удалось перезапустить Brivel"));
  return {};
}

// Borrows the notifier, which must outlive it; Application keeps both. The port names the id first
// while Notifier::post takes the report first, so the arguments change places here.
class NotifierAdapter final : public controller::NotifierPort {
 public:
  explicit NotifierAdapter(notifications::Notifier& notifier) : notifier_(notifier) {}
  void post_notification(std::string_view id, const settings::OperationReport& report) override {
    notifier_.post(report, id);
  }
  void remove_delivered(std::string_view id) override { notifier_.remove(id); }
  void request_permission() override { notifier_.request_permission(); }

 private:
  notifications::Notifier& notifier_;
};

// The routing service's files and the bundle as the handlers read them. The marker's path and the
// bundle's record are the start's, fixed for the process.
class ServiceFacts final : public controller::RoutingFacts {
 public:
  ServiceFacts(std::filesystem::path marker, std::optional<settings::ApplicationLocation> bundle)
      : marker_(std::move(marker)), bundle_(std::move(bundle)) {}
  Result<settings::PowerState> read_power_state() override { return controller::read_power_file(); }
  settings::Status read_routing_status() override { return domain_routing::service::read_routing_status(); }
  bool routing_enabled() override {
    // Both must hold: a stored "enabled" with the plist missing still answers false.
    return domain_routing::read_routing_enabled() && domain_routing::routing_plist_exists();
  }
  bool routing_needs_repair() override { return domain_routing::service::routing_needs_repair(); }
  std::vector<settings::Notice> read_repairs() override { return domain_routing::service::read_repairs(); }
  bool deferral_marker_present() override {
    Result<bool> exists = platform::path_exists(marker_);
    // A lookup that fails counts as no marker, since the port can answer only yes or no.
    return exists && *exists;
  }
  // A failed removal is dropped because the port returns nothing; a marker that stays on disk is
  // still seen by the next deferral_marker_present.
  void remove_deferral_marker() override { (void)platform::remove_file(marker_); }
  Result<std::optional<settings::Session>> read_session() override { return session::read_session(); }
  Result<void> save_session(const settings::Session& record) override { return session::save_session(record); }
  Result<void> remove_session() override { return session::remove_session(); }
  bool application_bundle_removed() override {
    // Without a bundle record the answer is false, and the check on the left keeps an empty
    // optional from being read.
    return bundle_ && domain_routing::service::application_discarded(*bundle_);
  }

 private:
  std::filesystem::path marker_;
  std::optional<settings::ApplicationLocation> bundle_;
};

// The settings window through the shell; the action sink is the controller's own.
class ShellWindow final : public controller::WindowPort {
 public:
  // The sink is stored because open_main_window needs it for each window opened, not just the
  // first. The shell is borrowed and must outlive this object.
  ShellWindow(desktop::Shell& shell, desktop::ActionSink sink) : shell_(shell), sink_(std::move(sink)) {}
  bool main_window_exists() override { return desktop::main_window_exists(shell_); }
  void focus_main_window() override { desktop::focus_main_window(shell_); }
  Result<void> open_main_window(bool busy) override { return desktop::open_main_window(shell_, busy, sink_); }
  void set_store_busy(bool busy) override { desktop::set_store_busy(shell_, busy); }
  bool may_quit() override { return desktop::may_quit(shell_); }
  void emit_open_journal() override { (void)desktop::emit_open_journal(shell_); }
  void open_login_items_settings() override { desktop::start_at_login().open_login_items_settings(); }

 private:
  desktop::Shell& shell_;
  desktop::ActionSink sink_;
};

// Takes the event by value so that the overloads can move the strings out of it. std::visit needs
// an overload for each alternative and the same return type from all of them, so a new kind of
// event that Convert cannot take stops the build here.
controller::event::Notification to_controller_event(notifications::NotificationEvent event) {
  struct Convert {
    controller::event::Notification operator()(notifications::PermissionAnswer& a) {
      return {controller::event::PermissionAnswer{std::move(a.answer)}};
    }
    controller::event::Notification operator()(notifications::DeliveryAnswer& a) {
      return {controller::event::DeliveryAnswer{std::move(a.error), std::move(a.identifier)}};
    }
    controller::event::Notification operator()(notifications::CorporateAccessOpened&) {
      return {controller::event::CorporateAccessOpened{}};
    }
    controller::event::Notification operator()(notifications::NotificationOpened& a) {
      return {controller::event::NotificationOpened{std::move(a.title), std::move(a.body)}};
    }
  };
  return std::visit(Convert{}, event);
}

// Everything the start makes that must outlive the run loop; the process ends with _Exit after it.
struct Application {
  std::shared_ptr<updates::ShellPageEvents> page_events = std::make_shared<updates::ShellPageEvents>();
  std::shared_ptr<updates::UpdateApplication> updates;
  ShellBackend backend;
  std::unique_ptr<desktop::runtime::EventLoop> loop;
  std::unique_ptr<tray::TrayItem> item;
  // Stays empty when no item is shown. Once set, neither it nor item may be replaced, because the
  // tray port is built on references to both.
  std::optional<tray::TrayIndicator> indicator;
  std::unique_ptr<controller::IndicatorTray> tray;
  std::unique_ptr<StoreDesktop> desktop;
  std::unique_ptr<controller::ApplicationUpdates> update_port;
  std::unique_ptr<ShellRestart> restart;
  std::unique_ptr<notifications::Notifier> notifier;
  std::unique_ptr<NotifierAdapter> notifier_port;
  std::unique_ptr<ServiceFacts> facts;
  std::unique_ptr<ShellWindow> window;
  std::unique_ptr<controller::workers::ThreadWorkerLauncher> workers;
  LastOperationStore reports;
};

// Step 6: the web-view application with the page's commands and the update application.
Result<desktop::runtime::EventLoop*> build_application(Application& app) {
  // The update application comes first because the page's commands are built from it. It receives
  // page_events before any shell exists; attach below supplies the shell.
  app.updates = updates::UpdateApplication::make(app.page_events, updates::embedded_updater_settings(),
                                                 std::string(kVersion));
  Result<desktop::AppBuilder> builder = desktop::build_desktop_app(application_parts(app.updates));
  if (!builder) return fail(builder.error());
  Result<ShellBackend> backend = build_shell(std::move(*builder));
  if (!backend) return fail(backend.error());
  // The shell must be in its final place in app before page_events and the loop are given
  // references to it.
  app.backend = std::move(*backend);
  app.page_events->attach(*app.backend.shell);
  app.loop = std::make_unique<desktop::runtime::ShellEventLoop>(*app.backend.shell);
  // The pointer is borrowed: app keeps the loop, so the caller must not delete it.
  return app.loop.get();
}

// Step 13: the menu-bar item, or none when there is no session bus to show it on.
Result<void> install_menu_bar_item(Application& app, controller::Controller& controller, const controller::ControllerContext& context) {
  const controller::ControllerState& state = controller.state;
  tray::TrayItemSetup setup;
  setup.image = tray::render_tray_icon(controller::TrayState::VpnOff, false);
  setup.tooltip = std::string(controller::kCheckingConnections);
  setup.menu = tray::menu_bar_menu(std::string(controller::power_item_title(state.power_state)));
  // The callback carries its own controller handle, so a click can still be sent long after this
  // function has returned.
  setup.on_click = [send = controller::send_action(controller::clone_controller_handle(context))](const std::string& id) { send(id); };
  Result<std::unique_ptr<tray::TrayItem>> item = tray::create_status_notifier_item(std::move(setup));
  if (!item) return fail(item.error());
  // A missing session bus is not a failure. The unused item is destroyed on return, app.item and
  // the tray port are left as they were, and the start goes on.
  if (!(*item)->has_status_item()) {
    write_error_line("Значок в строке меню не показан: нет шины сеанса D-Bus. Приложение работает без него.");
    return {};
  }
  // The item moves into app before the indicator is installed on it; left in the local variable,
  // it would be destroyed at the end of this function while the indicator and the tray port still
  // needed it.
  app.item = std::move(*item);
  Result<tray::TrayIndicator> indicator =
      tray::install_spinner(*app.item, tray::desktop_spinner_services());
  if (!indicator) return fail(indicator.error());
  app.indicator = std::move(*indicator);
  tray::show_tray_state(*app.indicator, *app.item, controller::TrayState::VpnOff,
                                   std::string(controller::kCheckingConnections), state.activity_text);
  app.tray = std::make_unique<controller::IndicatorTray>(*app.indicator, *app.item);
  controller.ports.tray = app.tray.get();
  return {};
}

}  // namespace

namespace {

// The GTK windows, from the window module beside the executable: loaded only when a window opens.
Result<std::unique_ptr<desktop::WindowSystem>> windows_from_module(desktop::WindowHost host) {
  // The symbol comes back as an untyped pointer and is cast below without any check, so
  // WindowModuleEntry must match the signature the module really exports.
  Result<void*> entry = platform::program_module_symbol(desktop::kWindowModule, desktop::kWindowModuleEntry);
  if (!entry) return fail(entry.error().context("Окно не открыто"));
  Result<std::unique_ptr<desktop::WindowSystem>> windows;
  // The module fills windows through the second pointer, including any error of its own. The first
  // points to this function's parameter and is valid only until the return.
  reinterpret_cast<desktop::WindowModuleEntry>(*entry)(&host, &windows);
  return windows;
}

}  // namespace

// Stands in for windows_from_module when there is no display. The shell itself still builds, and
// the refusal appears only when a window is asked for, under the same "Окно не открыто" context as
// a module that fails to load.
Result<std::unique_ptr<desktop::WindowSystem>> no_windows(desktop::WindowHost) {
  return fail(Error::message(std::string(kNoDisplay)).context("Окно не открыто"));
}

Result<ShellBackend> build_shell(desktop::AppBuilder builder) {
  // The real window needs a display; without one the application runs in the menu bar alone, on the
  // same GLib loop, and a window asked for is refused.
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  // A variable that is set but empty counts as no display: DISPLAY="" with WAYLAND_DISPLAY unset
  // gives false, while DISPLAY=":0" alone gives true. The choice is made once, when the shell is
  // built.
  const bool shown = (display && *display) || (wayland && *wayland);
  Result<std::unique_ptr<desktop::Shell>> shell =
      desktop::build_gtk_shell(std::move(builder), shown ? windows_from_module : no_windows);
  if (!shell) return fail(shell.error());
  // An empty second field means that nothing is missing, and run_menu_bar_application then skips
  // its notice.
  return ShellBackend{std::move(*shell), shown ? "" : "окна настроек"};
}

Result<void> run_menu_bar_application(std::optional<std::string_view> option) {
  // Static storage also lets the lambda below reach app without capturing it.
  static Application app;  // never destroyed: the process leaves with _Exit
  Result<controller::PreparedStart> start = controller::prepare_application(
      option, [] { return build_application(app); }, [] { return domain_routing::service::locate_app_bundle(); });
  if (!start) return fail(start.error());
  // These are references into start, which therefore has to live until both objects are moved into
  // the loop at the end.
  controller::Controller& controller = start->controller;
  controller::ControllerContext& context = start->context;
  desktop::Shell& shell = *app.backend.shell;

  // This instance holds "app.lock" now: what an installation killed midway left beside the bundle goes.
  if (Result<std::filesystem::path> executable = app.updates->parts().executable_path(); executable) {
    // A failed sweep is only logged, so leftovers on disk do not keep the application from
    // starting.
    if (Result<void> swept = updates::sweep_interrupted_installs(*executable); !swept) {
      write_error_line(fmt::format("Не удалось убрать остатки прерванной установки: {}", swept.error().chain()));
    }
  }

  if (Result<void> item = install_menu_bar_item(app, controller, context); !item) return fail(item.error());
  desktop::install_action_sink(shell, controller::send_action(controller::clone_controller_handle(context)));

  // The three monitors, in this order; each ends by itself once a post to the controller fails.
  const controller::ControllerState& state = controller.state;
  // Each call clones a fresh controller handle for one thread; the other fields come from the same
  // controller state for all three.
  const auto monitor_input = [&] {
    return controller::workers::MonitorInput{controller::clone_controller_handle(context), state.monitoring_gate,
                                       state.worker_shared,      state.operation_busy,
                                       state.connectivity_watch, {}};
  };
  // The std::thread constructor throws when the system cannot create a thread; the exception
  // becomes an ordinary error here. Monitors already started are detached and are not stopped by
  // this return.
  try {
    // Detaching is required: destroying a std::thread that is still joinable ends the whole
    // process.
    std::thread(controller::workers::run_vpn_monitor, monitor_input()).detach();
    std::thread(controller::workers::run_access_monitor, monitor_input()).detach();
    std::thread(controller::workers::run_status_monitor, monitor_input()).detach();
  } catch (const std::system_error& error) {
    return fail(fmt::format("Не удалось запустить наблюдение за подключениями: {}", error.what()));
  }
  app.workers = std::make_unique<controller::workers::ThreadWorkerLauncher>(controller::clone_controller_handle(context));
  controller.ports.workers = app.workers.get();

  // The delegate's callback translates each event and sends it through its own handle, so the
  // notifier never touches the controller directly.
  app.notifier = notifications::install_notification_delegate(
      [send = controller::send_notification_event(controller::clone_controller_handle(context))](
          notifications::NotificationEvent event) { send(to_controller_event(std::move(event))); });
  // A requested test notification is sent on the permission's answer, whatever the service does.
  if (controller.state.power_state == settings::PowerState::Running || controller.state.test_requested) {
    app.notifier->request_permission();
  }

  // The loop reports through a controller handle of its own. Failing to start it ends the whole
  // start, unlike the sweep above.
  if (Result<void> loop =
          updates::start_update_loop(app.updates, controller::send_update_event(controller::clone_controller_handle(context)));
      !loop) {
    return fail(loop.error());
  }

  app.desktop = std::make_unique<StoreDesktop>(shell, page_snapshot_builder(shell));
  app.update_port = std::make_unique<controller::ApplicationUpdates>(app.updates);
  app.restart = std::make_unique<ShellRestart>(shell);
  // All ports have to be set before run_event_loop, because the controller is moved into it and
  // can no longer be changed from here. The workers port was set above, and so was the tray port
  // if an item is shown.
  controller.ports.clock = &platform::real_clock();
  controller.ports.reports = &app.reports;
  controller.ports.log_error = write_error_line;
  controller.ports.desktop = app.desktop.get();
  controller.ports.updates = app.update_port.get();
  controller.ports.application = app.restart.get();
  app.notifier_port = std::make_unique<NotifierAdapter>(*app.notifier);
  controller.ports.notifier = app.notifier_port.get();
  // The marker's path and the bundle's location are read from the controller's state now, while it
  // is still in place.
  app.facts = std::make_unique<ServiceFacts>(controller.state.deferral_marker, controller.state.app_location);
  controller.ports.facts = app.facts.get();
  app.window = std::make_unique<ShellWindow>(shell, controller::send_action(controller::clone_controller_handle(context)));
  controller.ports.window = app.window.get();

  // Tells a user without a display why no settings window will open; the start continues.
  if (!app.backend.missing.empty()) {
    write_error_line(fmt::format("Brivel запущен без {}: {}", app.backend.missing, kNoDisplay));
  }

  // After this call context, controller and the state reference into it are moved from and must
  // not be used. The callback's reference to shell stays valid, since the shell belongs to the
  // static app.
  Result<void> ended =
      controller::run_event_loop(std::move(context), std::move(controller), [&shell] { desktop::reopen_application(shell); });
  // An error from the loop is returned as it is, even when a restart was requested. A new instance
  // is started only after both a successful end and a request.
  if (!ended || !app.restart->requested()) return ended;
  // The path is asked for again after the loop rather than kept from the start. A failure here
  // gets the restart's context, so the message says what could not be done.
  Result<std::filesystem::path> executable = app.updates->parts().executable_path();
  if (!executable) return fail(executable.error().context("Не удалось перезапустить Brivel"));
  return start_installed_bundle(*executable);
}

}  // namespace brivel::app
