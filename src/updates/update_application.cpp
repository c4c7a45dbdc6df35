/*
 * Runs update checks and installations on background threads and reports their progress to the
 * page. A check downloads a newer release into the pending slot of the shared state; a later
 * install step takes it out and hands it to an install thread. The busy flag admits one check or
 * installation at a time, and each change of it is made under the state's lock. Slow work, such as
 * the network and the installation, runs without the lock, so status queries are answered
 * meanwhile. Status events and the notifier are sent with the lock held, which keeps their order
 * equal to the order of the state changes.
 */
#include "updates/update_application.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include <fmt/core.h>

#include "platform/process_facts.h"

namespace brivel::updates {
namespace {

constexpr std::string_view kAlreadyRunning = "Обновление уже выполняется";
constexpr std::string_view kOpenInstalledBundle = "Откройте установленную Brivel.app";
constexpr std::string_view kChecking = "Проверяю обновления…";
constexpr std::string_view kUpToDate = "Установлена актуальная версия";
constexpr std::string_view kReady =
    "Обновление готово. Установка начнётся после завершения операций и сохранения правок.";
constexpr std::string_view kCheckFailed = "Не удалось проверить наличие обновления";
constexpr std::string_view kDownloadFailed = "Не удалось загрузить и проверить обновление";
constexpr std::string_view kNoThread = "Не удалось запустить поток обновления";

class SleepingTimer final : public LoopTimer {
 public:
  // sleep_for resumes the remaining time when a signal interrupts it.
  void sleep(std::chrono::seconds period) override { std::this_thread::sleep_for(period); }
};

// std::thread throws when the system refuses a thread; this turns the exception into an Error so
// that callers can clear the busy flag.
Result<void> start_detached_thread(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error& error) {
    return fail(Error::message(error.what()).context(std::string(kNoThread)));
  }
  return {};
}

}  // namespace

std::shared_ptr<LoopTimer> real_loop_timer() { return std::make_shared<SleepingTimer>(); }

std::shared_ptr<UpdateApplication> UpdateApplication::make(Parts parts) {
  // std::make_shared could not reach the private constructor.
  return std::shared_ptr<UpdateApplication>(new UpdateApplication(std::move(parts)));
}

std::shared_ptr<UpdateApplication> UpdateApplication::make(std::shared_ptr<PageEvents> page, UpdaterSettings settings,
                                                           std::string running_version) {
  Parts parts;
  parts.page = std::move(page);
  // Taken once, at start: after an installation the name leads to the new program.
  parts.executable_path = [executable = platform::mac_executable_path()] { return executable; };
  // Each call builds a new Updater from the captured settings, so a check and the installation
  // after it share no updater object.
  parts.build_updater = [settings = std::move(settings), version = std::move(running_version),
                         executable = parts.executable_path]() -> Result<std::unique_ptr<UpdaterFacility>> {
    UpdaterOptions options;
    options.running_version = version;
    options.executable_path = executable;
    Result<std::unique_ptr<Updater>> updater = Updater::build(settings, std::move(options));
    if (!updater) return fail(updater.error());
    return std::unique_ptr<UpdaterFacility>(std::move(*updater));
  };
  parts.timer = real_loop_timer();
  return make(std::move(parts));
}

UpdateApplication::UpdateApplication(Parts parts) : parts_(std::move(parts)) {
  if (!parts_.start_thread) parts_.start_thread = start_detached_thread;
}

UpdateApplication::Locked UpdateApplication::update_state() {
  Result<Poisonable<State>::Guard> guard = state_.lock();
  if (!guard) {
    std::fprintf(stderr, "%s\n", guard.error().chain().c_str());
    std::abort();
  }
  State& state = **guard;
  // The reference stays valid when the guard is moved, because the State lives in the application
  // and not in the guard.
  return Locked{std::move(*guard), state};
}

void emit_update_status(UpdateApplication& app, const State& state) {
  if (!app.parts().page) return;
  (void)app.parts().page->emit(kUpdateStatusEvent, serialize_update_status({state.busy, state.message}));
}

UpdateStatus update_status(UpdateApplication& app) {
  UpdateApplication::Locked locked = app.update_state();
  return UpdateStatus{locked.state.busy, locked.state.message};
}

Result<void> start_update_check(const std::shared_ptr<UpdateApplication>& app) {
  UpdateApplication::Locked locked = app->update_state();
  if (locked.state.busy) return fail(std::string(kAlreadyRunning));
  // Success without a status event: the page keeps showing the message that the update is ready.
  if (locked.state.pending) return {};
  locked.state.busy = true;
  locked.state.message = kChecking;
  emit_update_status(*app, locked.state);
  // The lock is still held here, so the new thread cannot change the state before this function
  // returns. For the same reason start_thread must not run the body on the calling thread, which
  // would lock the state a second time.
  Result<void> started = app->parts().start_thread([app] { run_update_check(app); });
  if (!started) {
    const Error failed = started.error().context(std::string(kCheckFailed));
    locked.state.busy = false;
    locked.state.message = failed.chain();
    emit_update_status(*app, locked.state);
    return fail(failed);
  }
  return {};
}

Result<void> start_update_loop(const std::shared_ptr<UpdateApplication>& app, UpdateNotifier notifier) {
  {
    // The notifier is stored before the thread starts so that the first check already finds it.
    // The block releases the lock, which the loop's first check needs.
    UpdateApplication::Locked locked = app->update_state();
    locked.state.notifier = std::move(notifier);
  }
  return app->parts().start_thread([app] { run_update_loop(app); });
}

// Never returns; its thread keeps the application alive until the process ends.
void run_update_loop(const std::shared_ptr<UpdateApplication>& app) {
  for (;;) {
    (void)start_update_check(app);  // a refusal means a check runs already: nothing to do
    app->parts().timer->sleep(kCheckPeriod);
  }
}

void run_update_check(const std::shared_ptr<UpdateApplication>& app) {
  // The inner function gathers every early failure into one outcome, so that all paths reach the
  // code below that clears busy.
  Result<std::string> outcome = [&]() -> Result<std::string> {
    Result<std::filesystem::path> executable = app->parts().executable_path();
    if (!executable) return fail(executable.error());
    if (!is_bundle_executable(*executable)) return fail(std::string(kOpenInstalledBundle));
    return check_for_update(*app);
  }();
  UpdateApplication::Locked locked = app->update_state();
  locked.state.busy = false;
  locked.state.message = outcome ? *outcome : outcome.error().chain();
  emit_update_status(*app, locked.state);
  // A check does not start while an update is pending, so a pending update here was downloaded by
  // this check. The notifier runs under the lock and must not take it again on this thread.
  if (locked.state.pending && locked.state.notifier) locked.state.notifier(false);
}

Result<std::string> check_for_update(UpdateApplication& app) {
  Result<std::unique_ptr<UpdaterFacility>> updater = app.parts().build_updater();
  if (!updater) return fail(updater.error());
  Result<std::optional<Release>> release = (*updater)->check();
  if (!release) return fail(release.error().context(std::string(kCheckFailed)));
  if (!*release) return std::string(kUpToDate);
  {
    // Locks just for the message; the download below runs unlocked.
    UpdateApplication::Locked locked = app.update_state();
    locked.state.message = fmt::format("Скачиваю Brivel {}…", (*release)->version);
    emit_update_status(app, locked.state);
  }
  Result<std::string> archive = (*updater)->download(**release);
  if (!archive) return fail(archive.error().context(std::string(kDownloadFailed)));
  {
    UpdateApplication::Locked locked = app.update_state();
    // Stored while busy is still set, so start_pending_install cannot take it until
    // run_update_check has finished. The release may be moved because the download was its last
    // use.
    locked.state.pending = PendingUpdate{std::move(**release), std::move(*archive)};
  }
  return std::string(kReady);
}

InstallStart start_pending_install(const std::shared_ptr<UpdateApplication>& app) {
  UpdateApplication::Locked locked = app->update_state();
  if (locked.state.busy) return locked.state.installing ? InstallStart::BusyInstalling : InstallStart::Busy;
  if (!locked.state.pending) return InstallStart::NothingPending;
  PendingUpdate pending = std::move(*locked.state.pending);
  // A moved-from optional still counts as filled, so it has to be emptied explicitly.
  locked.state.pending.reset();
  locked.state.installing = true;
  locked.state.busy = true;
  locked.state.message = fmt::format("Устанавливаю Brivel {}…", pending.release.version);
  emit_update_status(*app, locked.state);
  // The closure owns the release and the archive; if the thread is refused they go with it, and a
  // later check must download them again.
  Result<void> started = app->parts().start_thread(
      [release = std::move(pending.release), archive = std::move(pending.archive), app]() mutable {
        install_update(std::move(release), std::move(archive), app);
      });
  if (!started) {
    locked.state.installing = false;
    locked.state.busy = false;
    // display() gives the outermost text alone, while chain(), used for checks, adds the causes.
    locked.state.message = fmt::format("Не удалось установить обновление: {}", started.error().display());
    emit_update_status(*app, locked.state);
    return InstallStart::NothingPending;
  }
  return InstallStart::Started;
}

bool installing(UpdateApplication& app) { return app.update_state().state.installing; }

void install_update(Release release, std::string archive, const std::shared_ptr<UpdateApplication>& app) {
  Result<void> installed = [&]() -> Result<void> {
    Result<std::unique_ptr<UpdaterFacility>> updater = app->parts().build_updater();
    if (!updater) return fail(updater.error());
    return (*updater)->install(release, archive);
  }();
  std::string().swap(archive);  // the bytes are not kept past the installation
  UpdateApplication::Locked locked = app->update_state();
  // After a success busy and installing stay set on purpose: later checks and installations are
  // refused, and no further status event is sent.
  if (installed) {
    if (locked.state.notifier) locked.state.notifier(true);
    return;
  }
  locked.state.installing = false;
  locked.state.busy = false;
  locked.state.message = fmt::format("Не удалось установить обновление: {}", installed.error().display());
  emit_update_status(*app, locked.state);
}

}  // namespace brivel::updates
