#pragma once
// The controller's ports: everything a pass reaches outside its own state. The application's start
// fills them with the real backends; tests fill them with the recording doubles of
// fake_controller_ports.h. Every port is called on the main thread only, inside a pass.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "platform/clock.h"
#include "control/operation_context.h"
#include "settings/model/operation_report.h"
#include "settings/model/routing_records.h"
#include "settings/model/routing_status.h"
#include "settings/model/service.h"
#include "controller/controller_event.h"
#include "controller/worker_launcher.h"

namespace brivel::controller {

struct ControllerState;

// The menu-bar item and its menu (items "settings", "power", "quit").
class TrayPort {
 public:
  virtual ~TrayPort() = default;
  // Draws the state icon, runs the activity indicator while `activity` is given, sets the tooltip
  // to `text`.
  virtual void show_tray_state(TrayState tray_state, std::optional<std::string_view> activity,
                               std::string_view text) = 0;
  virtual void set_item_enabled(std::string_view id, bool enabled) = 0;
  virtual std::string item_title(std::string_view id) const = 0;
  // Clears the attributed title, sets the title (and a submenu's).
  virtual void set_item_title(std::string_view id, std::string_view title) = 0;
};

// What the Snapshot of the page is built from besides the state.
struct PowerTexts {
  std::string status;  // "Brivel включена", "Включаем Brivel…", ...
  std::string action;  // "power-on" or "power-off"
  bool monitoring = false;
};

// The desktop state shared with the settings window.
class DesktopPort {
 public:
  virtual ~DesktopPort() = default;
  // The Store's unsaved-changes flag; none when its lock is poisoned.
  virtual std::optional<bool> settings_dirty() = 0;
  // Builds the Snapshot (the reduced one unless `full`) and hands it to the page.
  virtual void emit_desktop_state(const ControllerState& state, const PowerTexts& power, bool full) = 0;
};

enum class InstallStart { Busy, BusyInstalling, NothingPending, Started };

// The update state. A poisoned lock is fatal inside the implementation.
class UpdatePort {
 public:
  virtual ~UpdatePort() = default;
  virtual bool installing() = 0;
  // Under one lock: busy gives Busy (BusyInstalling when installing too); else the pending update is
  // taken out (none: NothingPending); else installing and busy are set, the card's message becomes
  // install_message(version), "update-status" is sent and the install thread started: Started.
  virtual InstallStart start_pending_install() = 0;
};

// "Устанавливаю Brivel {version}…"
std::string install_message(std::string_view version);

// The application itself.
class ApplicationPort {
 public:
  virtual ~ApplicationPort() = default;
  // Asks the shell to end its loop with code 2147483647; once the loop has returned, the
  // application starts the installed bundle again.
  virtual void restart() = 0;
};

// The last-operation report in the data folder.
class ReportStore {
 public:
  virtual ~ReportStore() = default;
  virtual Result<void> save_last_operation(const settings::OperationReport& report) = 0;
};

// The system's notification center. Answers come back as Notification events.
class NotifierPort {
 public:
  virtual ~NotifierPort() = default;
  // Posts the report's title and body under the fixed identifier `id` ("brivel.power", ...).
  virtual void post_notification(std::string_view id, const settings::OperationReport& report) = 0;
  virtual void remove_delivered(std::string_view id) = 0;
  virtual void request_permission() = 0;
};

// What the handlers read about the routing service, the data folder and the bundle. Reads never
// block for long: small files and the service's status.
class RoutingFacts {
 public:
  virtual ~RoutingFacts() = default;
  virtual Result<settings::PowerState> read_power_state() = 0;
  virtual settings::Status read_routing_status() = 0;
  // read_routing_enabled and routing_plist_exists.
  virtual bool routing_enabled() = 0;
  virtual bool routing_needs_repair() = 0;
  virtual std::vector<settings::Notice> read_repairs() = 0;
  // The "routing-authorization-deferred" marker; a failure to examine it counts as absent.
  virtual bool deferral_marker_present() = 0;
  virtual void remove_deferral_marker() = 0;  // errors ignored
  // The joint session's record: none when there is no file.
  virtual Result<std::optional<settings::Session>> read_session() = 0;
  virtual Result<void> save_session(const settings::Session& session) = 0;
  virtual Result<void> remove_session() = 0;  // a missing file is fine
  // The bundle was moved to the Trash or no longer exists.
  virtual bool application_bundle_removed() = 0;
};

// The settings window and the page's notices.
class WindowPort {
 public:
  virtual ~WindowPort() = default;
  // A window is held and the shell confirms it still exists.
  virtual bool main_window_exists() = 0;
  virtual void focus_main_window() = 0;
  // Opens, focuses and keeps the window; `busy` as the page starts with it.
  virtual Result<void> open_main_window(bool busy) = 0;
  // The Store's busy flag; a poisoned Store is left as it is.
  virtual void set_store_busy(bool busy) = 0;
  // False when a ready page was asked to confirm ("quit-requested") instead.
  virtual bool may_quit() = 0;
  virtual void emit_open_journal() = 0;  // a failure is ignored
  virtual void open_login_items_settings() = 0;
};

// A port left null is a backend this build does not carry: the pass skips what it would do.
struct ControllerPorts {
  const platform::Clock* clock = nullptr;  // required
  TrayPort* tray = nullptr;
  DesktopPort* desktop = nullptr;
  UpdatePort* updates = nullptr;
  ApplicationPort* application = nullptr;
  ReportStore* reports = nullptr;  // required
  // Posts an event to the controller's own channel, for a later pass of the same drain.
  std::function<void(ControllerEvent)> post;
  // One line to standard error (the line break is added).
  std::function<void(std::string_view)> log_error;
  NotifierPort* notifier = nullptr;
  RoutingFacts* facts = nullptr;
  WorkerLauncher* workers = nullptr;
  WindowPort* window = nullptr;
};

}  // namespace brivel::controller
