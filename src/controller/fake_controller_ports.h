/*
 * Each fake keeps its scripted answers and its call records in public fields: a test sets the
 * former before an event and reads the latter afterwards. FakeController owns one of each, hands
 * their addresses to the controller and drives it through handle, which returns the wake time left
 * by the pass. Events and error lines that the controller sends out land in vectors, so a posted
 * event has no effect until the test feeds it back in. Worker requests are only noted, and their
 * results must likewise be supplied as events.
 */
#pragma once
// Recording doubles of the controller's ports, for tests that feed events and read every call.
// Single-threaded, like the controller.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/fake_clock.h"
#include "controller/controller.h"

namespace brivel::controller {

class FakeTray final : public TrayPort {
 public:
  // Owns its strings and compares by value, so a test can check a whole list of refreshes in one
  // expectation.
  struct Shown {
    TrayState tray_state = TrayState::VpnOff;
    std::optional<std::string> activity;
    std::string text;
    bool operator==(const Shown&) const = default;
  };
  void show_tray_state(TrayState tray_state, std::optional<std::string_view> activity,
                       std::string_view text) override {
    // The views are copied because they need not outlive the call. A missing activity stays
    // distinct from an empty one.
    shown.push_back({tray_state, activity ? std::optional<std::string>(*activity) : std::nullopt, std::string(text)});
  }
  void set_item_enabled(std::string_view id, bool on) override { enabled[std::string(id)] = on; }
  std::string item_title(std::string_view id) const override {
    // Uses find because operator[] is not available on a const map and would add an entry. An
    // unknown id gives an empty title, so the first comparison with a wanted title finds a
    // difference.
    auto found = titles.find(std::string(id));
    return found == titles.end() ? std::string() : found->second;
  }
  void set_item_title(std::string_view id, std::string_view title) override {
    titles[std::string(id)] = title;
    // Counts calls, even those that set the text already there; that is how a redundant update
    // shows up.
    ++title_sets;
  }

  std::vector<Shown> shown;
  std::map<std::string, bool> enabled;
  std::map<std::string, std::string> titles;
  int title_sets = 0;
};

class FakeDesktop final : public DesktopPort {
 public:
  std::optional<bool> settings_dirty() override { return dirty; }
  // The controller state is ignored, so tests read it from the controller directly; only the power
  // texts and the full flag are kept.
  void emit_desktop_state(const ControllerState&, const PowerTexts& power, bool full) override {
    emitted.push_back({power, full});
  }
  struct Emitted {
    PowerTexts power;
    bool full = false;
  };
  std::optional<bool> dirty = false;  // none: a poisoned lock
  std::vector<Emitted> emitted;
};

class FakeUpdates final : public UpdatePort {
 public:
  bool installing() override { return installing_now; }
  // Busy is checked before pending, and a successful start consumes the pending update and sets
  // both busy flags. With an update pending, the first call returns Started and a second returns
  // BusyInstalling, while starts reaches 2 because refused calls count too.
  InstallStart start_pending_install() override {
    ++starts;
    if (busy) return installing_now ? InstallStart::BusyInstalling : InstallStart::Busy;
    if (!pending) return InstallStart::NothingPending;
    pending.reset();
    busy = installing_now = true;
    message = install_message(version);
    return InstallStart::Started;
  }
  bool busy = false;
  bool installing_now = false;
  // Only the presence of a value matters: even false would count as a pending update.
  std::optional<bool> pending;
  std::string version = "0.2.45";
  std::string message;
  int starts = 0;
};

class FakeApplication final : public ApplicationPort {
 public:
  void restart() override { ++restarts; }
  int restarts = 0;
};

class FakeReports final : public ReportStore {
 public:
  Result<void> save_last_operation(const settings::OperationReport& report) override {
    // A failed save leaves no trace in saved, so that list holds successful saves only.
    if (fail) return brivel::fail("No space left on device (os error 28)");
    saved.push_back(report);
    return {};
  }
  bool fail = false;
  std::vector<settings::OperationReport> saved;
};

class FakeNotifier final : public NotifierPort {
 public:
  struct Posted {
    std::string id;
    settings::OperationReport report;
  };
  void post_notification(std::string_view id, const settings::OperationReport& report) override {
    posted.push_back({std::string(id), report});
  }
  void remove_delivered(std::string_view id) override { removed.emplace_back(id); }
  void request_permission() override { ++permission_requests; }
  std::vector<Posted> posted;
  std::vector<std::string> removed;
  int permission_requests = 0;
};

// Stands in for what the controller reads from the system. The session and marker are kept as
// state, so a later read sees an earlier save or removal; the other answers stay as the test set
// them.
class FakeFacts final : public RoutingFacts {
 public:
  Result<settings::PowerState> read_power_state() override {
    if (!power) return brivel::fail("Permission denied (os error 13)");
    return *power;
  }
  settings::Status read_routing_status() override { ++status_reads; return status; }
  bool routing_enabled() override { return enabled; }
  bool routing_needs_repair() override { ++repair_checks; return needs_repair; }
  std::vector<settings::Notice> read_repairs() override { return repairs; }
  bool deferral_marker_present() override { return marker; }
  void remove_deferral_marker() override { marker = false; ++marker_removals; }
  Result<std::optional<settings::Session>> read_session() override { return session_file; }
  Result<void> save_session(const settings::Session& record) override {
    // On failure the earlier record stays in place, as if nothing had been written.
    if (session_save_fails) return brivel::fail("No space left on device (os error 28)");
    session_file = record;
    return {};
  }
  Result<void> remove_session() override {
    // Counted before the failure check, so the number covers attempts. Removing a session that is
    // not there succeeds.
    ++session_removals;
    if (session_removal_fails) return brivel::fail("Read-only file system (os error 30)");
    session_file.reset();
    return {};
  }
  bool application_bundle_removed() override { return bundle_removed; }

  std::optional<settings::PowerState> power = settings::PowerState::Running;  // none: the read fails
  settings::Status status;
  bool enabled = true;
  bool needs_repair = false;
  std::vector<settings::Notice> repairs;
  bool marker = false;
  std::optional<settings::Session> session_file;  // the session record on the Mac's disk
  bool session_save_fails = false;
  bool session_removal_fails = false;
  bool bundle_removed = false;
  int status_reads = 0, repair_checks = 0, marker_removals = 0, session_removals = 0;
};

class FakeWorkers final : public WorkerLauncher {
 public:
  // Only the reset flag survives, as the name of the entry; the token and generation are dropped.
  // All start methods append to the same list, so tests can check their relative order.
  void start_mode_switch(std::shared_ptr<control::CancelToken>, std::uint64_t, bool reset) override {
    started.push_back(reset ? "switch-reset" : "switch");
  }
  void start_power_change(bool on) override { started.push_back(on ? "power-on" : "power-off"); }
  void start_routing_automation(bool on, const std::filesystem::path&) override {
    started.push_back(on ? "routing-on" : "routing-off");
  }
  void start_connection_check(std::shared_ptr<control::CancelToken> cancel, std::uint64_t generation) override {
    started.push_back("check");
    // Kept so that a test can see the check being cancelled and answer it with the matching
    // generation.
    check_cancel = std::move(cancel);
    check_generation = generation;
  }
  void open(std::vector<std::string> args) override { opened.push_back(std::move(args)); }
  std::vector<std::string> started;
  std::vector<std::vector<std::string>> opened;
  std::shared_ptr<control::CancelToken> check_cancel;
  std::uint64_t check_generation = 0;
};

class FakeWindow final : public WindowPort {
 public:
  bool main_window_exists() override { return exists; }
  void focus_main_window() override { ++focused; }
  Result<void> open_main_window(bool busy) override {
    // Recorded before the failure check, so failed attempts appear too. The window counts as
    // existing only after a successful open.
    opened_busy.push_back(busy);
    if (open_fails) return brivel::fail(Error::message("cannot read the profiles").context("Не удалось открыть окно"));
    exists = true;
    return {};
  }
  void set_store_busy(bool busy) override { store_busy.push_back(busy); }
  bool may_quit() override { return allow_quit; }
  void emit_open_journal() override { ++journal_opens; }
  void open_login_items_settings() override { ++login_settings; }
  bool exists = false;
  bool open_fails = false;
  bool allow_quit = true;
  std::vector<bool> opened_busy;
  std::vector<bool> store_busy;
  int focused = 0, journal_opens = 0, login_settings = 0;
};

// A controller with every port faked and the service running.
struct FakeController {
  FakeController() {
    controller.state.power_state = settings::PowerState::Running;
    controller.state.monitoring_gate = monitoring::new_monitoring_gate(true);
    // The ports hold pointers to this object's own members, and the two callbacks capture this. A
    // copy would still talk to the original's fakes, which is why copying is deleted below.
    controller.ports = ControllerPorts{&clock, &tray, &desktop, &updates, &application, &reports,
                                       [this](ControllerEvent e) { posted.push_back(std::move(e)); },
                                       [this](std::string_view line) { errors.emplace_back(line); },
                                       &notifier, &facts, &workers, &window};
  }
  FakeController(const FakeController&) = delete;
  FakeController& operator=(const FakeController&) = delete;

  desktop::runtime::Wake handle(ControllerEvent event) {
    desktop::runtime::Wake wake = std::chrono::steady_clock::time_point{};  // the pass must clear it
    handle_controller_event(controller, std::move(event), wake);
    return wake;
  }
  ControllerState& state() { return controller.state; }
  SteadyTime now() const { return clock.monotonic_now(); }

  platform::FakeClock clock;
  FakeTray tray;
  FakeDesktop desktop;
  FakeUpdates updates;
  FakeApplication application;
  FakeReports reports;
  FakeNotifier notifier;
  FakeFacts facts;
  FakeWorkers workers;
  FakeWindow window;
  std::vector<ControllerEvent> posted;
  std::vector<std::string> errors;
  // Declared last so that it is destroyed first, while the fakes its ports point to are still
  // alive.
  Controller controller;
};

}  // namespace brivel::controller
