/*
 * Tests the update flow with a scripted updater, a timer moved by hand and a page that records its
 * payloads. The application still starts real detached threads, so the tests synchronise through
 * condition variables: a held check keeps the busy state observable, and an idle payload or a
 * notice marks the end of the work. Payload positions matter, since the page keeps everything it
 * received over the whole test. The last tests use the real application from outside a bundle and
 * the page commands through a fake shell.
 */
#include "updates/update_application.h"

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "tests/fake_shell/fake_shell.h"
#include "updates/update_commands.h"
#include "updates/update_test_support.h"

namespace brivel::updates {
namespace {

using namespace std::chrono_literals;

// Whole payloads are spelled out here rather than built from the code's own texts, so a change of
// wording or JSON layout fails the tests.
constexpr char kChecking[] = R"({"busy":true,"message":"Проверяю обновления…"})";
constexpr char kReady[] =
    R"({"busy":false,"message":"Обновление готово. Установка начнётся после завершения операций и сохранения правок."})";
constexpr char kInstalled[] = "/Applications/Brivel.app/Contents/MacOS/pathmere";

// What the stand-in updater answers, shared with the test. A held check waits for release().
struct Script {
  // Guards the fields while the updater's methods use them. Tests mostly set the answers without
  // it, at moments when no check or installation is running.
  std::mutex mutex;
  std::condition_variable changed;
  bool hold = false;
  bool checking = false;
  Result<std::optional<Release>> check = std::optional<Release>();
  Result<std::string> download = std::string("archive");
  Result<void> install;
  std::optional<Error> build_error;
  int checks = 0, downloads = 0, installs = 0;

  // Leaves the call counters alone, so they add up over the whole test.
  void reset_answers() {
    check = std::optional<Release>();
    download = std::string("archive");
    install = {};
    build_error.reset();
  }
  void release() {
    std::lock_guard lock(mutex);
    hold = false;
    changed.notify_all();
  }
  // Set hold before the check starts, or the check may be over before this looks. After 30 seconds
  // it returns without failing, and the expectations that follow have to show the problem.
  void wait_checking() {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, 30s, [&] { return checking; });
  }
};

class ScriptedUpdater final : public UpdaterFacility {
 public:
  explicit ScriptedUpdater(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  Result<std::optional<Release>> check() override {
    std::unique_lock lock(script_->mutex);
    ++script_->checks;
    script_->checking = true;
    script_->changed.notify_all();
    // Waiting gives up the mutex, so the test can still read the script and call release().
    // Checking was announced before the wait, which is what wait_checking looks for.
    script_->changed.wait(lock, [&] { return !script_->hold; });
    script_->checking = false;
    return script_->check;
  }
  Result<std::string> download(const Release&) override {
    std::lock_guard lock(script_->mutex);
    ++script_->downloads;
    return script_->download;
  }
  Result<void> install(const Release&, std::string_view archive) override {
    std::lock_guard lock(script_->mutex);
    ++script_->installs;
    // Shows that the bytes from download() reach install() unchanged through the pending slot and
    // the install thread.
    if (archive != "archive") return fail("unexpected bytes");
    return script_->install;
  }

 private:
  std::shared_ptr<Script> script_;
};

// Records each period the loop sleeps and lets it go on only when the test says so.
class ManualTimer final : public LoopTimer {
 public:
  // The nth sleep returns once elapse() has been called n times, so an elapse() that comes before
  // its sleep is not lost. A loop still sleeping when its test ends stays blocked; its thread
  // holds the application and, through it, this timer.
  void sleep(std::chrono::seconds period) override {
    std::unique_lock lock(mutex_);
    periods_.push_back(period);
    changed_.notify_all();
    const std::size_t mine = periods_.size();
    changed_.wait(lock, [&] { return elapsed_ >= mine; });
  }
  void elapse() {
    std::lock_guard lock(mutex_);
    ++elapsed_;
    changed_.notify_all();
  }
  // Returns all periods recorded so far, which may be fewer than n when the 30 seconds run out.
  std::vector<std::chrono::seconds> wait_sleeps(std::size_t n) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 30s, [&] { return periods_.size() >= n; });
    return periods_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::chrono::seconds> periods_;
  std::size_t elapsed_ = 0;
};

const Release kRelease{"0.2.45", "https://updates.example/Brivel.app.tar.gz", "signature"};

class UpdateApplicationTest : public ::testing::Test {
 protected:
  UpdateApplicationTest() { app_ = make_app(page_); }

  std::shared_ptr<UpdateApplication> make_app(std::shared_ptr<PageEvents> page) {
    UpdateApplication::Parts parts;
    parts.page = std::move(page);
    parts.timer = timer_;
    // Reads executable_ at each call, so a test can change the path after the application is
    // built.
    parts.executable_path = [this]() -> Result<std::filesystem::path> { return executable_; };
    // Captures the script by shared pointer, so an updater on a detached thread does not depend on
    // the fixture for it.
    parts.build_updater = [script = script_]() -> Result<std::unique_ptr<UpdaterFacility>> {
      if (script->build_error) return fail(*script->build_error);
      return std::unique_ptr<UpdaterFacility>(new ScriptedUpdater(script));
    };
    return UpdateApplication::make(std::move(parts));
  }

  // Runs one check to its end; the payload that ended it.
  std::string check() {
    // Counted before the start, so that the end of an earlier check is not taken for the end of
    // this one.
    const std::size_t before = page_->payloads().size();
    EXPECT_TRUE(start_update_check(app_));
    return page_->wait_idle(before).value_or("no end");
  }
  std::vector<std::string> payloads_from(std::size_t first) const {
    std::vector<std::string> all = page_->payloads();
    // The clamp gives an empty list, not an iterator past the end, when fewer payloads arrived
    // than expected.
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(first, all.size())), all.end()};
  }
  void wait_for_notices(std::size_t n) {
    std::unique_lock lock(notice_mutex_);
    notice_changed_.wait_for(lock, 30s, [&] { return notices_.size() >= n; });
  }
  UpdateNotifier notifier() {
    // Called while the state's lock is held, so it does no more than record the value under its
    // own mutex.
    return [this](bool installed) {
      std::lock_guard lock(notice_mutex_);
      notices_.push_back(installed);
      notice_changed_.notify_all();
    };
  }

  std::shared_ptr<testing::RecordingPage> page_ = std::make_shared<testing::RecordingPage>();
  std::shared_ptr<Script> script_ = std::make_shared<Script>();
  std::shared_ptr<ManualTimer> timer_ = std::make_shared<ManualTimer>();
  std::filesystem::path executable_ = kInstalled;
  std::shared_ptr<UpdateApplication> app_;
  std::mutex notice_mutex_;
  std::condition_variable notice_changed_;
  std::vector<bool> notices_;
};

TEST_F(UpdateApplicationTest, StatusBeforeAnyCheckIsIdleAndEmpty) {
  EXPECT_EQ(serialize_update_status(update_status(*app_)), R"({"busy":false,"message":""})");
}

TEST_F(UpdateApplicationTest, SecondCheckWhileOneRunsIsRefused) {
  // Without the hold the first check could finish before the second is tried, and nothing would be
  // refused.
  script_->hold = true;
  ASSERT_TRUE(start_update_check(app_));
  script_->wait_checking();
  Result<void> second = start_update_check(app_);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().display(), "Обновление уже выполняется");
  EXPECT_EQ(serialize_update_status(update_status(*app_)), kChecking);
  EXPECT_EQ(start_pending_install(app_), InstallStart::Busy);
  script_->release();
  ASSERT_TRUE(page_->wait_idle(0));
  // Exactly two payloads: neither the refused check nor the refused installation sent one.
  EXPECT_EQ(page_->payloads(),
            (std::vector<std::string>{kChecking, R"({"busy":false,"message":"Установлена актуальная версия"})"}));
  EXPECT_EQ(script_->checks, 1);
  EXPECT_EQ(script_->downloads, 0);
}

TEST_F(UpdateApplicationTest, EachFailureEndsInItsMessageWithBusyCleared) {
  // The expected messages read from the outermost context to the cause. A failure to build the
  // updater gets no context, so its text stands alone.
  const struct { const char* name; std::function<void(Script&)> setup; std::string message; } cases[] = {
      {"updater not built", [](Script& s) { s.build_error = Error::message("Адрес манифеста обновлений должен начинаться с https://"); },
       "Адрес манифеста обновлений должен начинаться с https://"},
      {"check failed", [](Script& s) { s.check = fail(Error::message("Загрузка оборвалась").context("Сервер недоступен")); },
       "Не удалось проверить наличие обновления: Сервер недоступен: Загрузка оборвалась"},
      {"download failed",
       [](Script& s) {
         s.check = std::optional<Release>(kRelease);
         s.download = fail("Download request failed with status: 404");
       },
       "Не удалось загрузить и проверить обновление: Download request failed with status: 404"},
  };
  for (const auto& c : cases) {
    script_->reset_answers();
    c.setup(*script_);
    const std::string expected = serialize_update_status({false, c.message});
    EXPECT_EQ(check(), expected) << c.name;
    EXPECT_EQ(update_status(*app_), (UpdateStatus{false, c.message})) << c.name;
  }
}

TEST_F(UpdateApplicationTest, ARefusedThreadNeverLeavesBusySet) {
  const std::string refused = "Не удалось запустить поток обновления: Resource temporarily unavailable";
  bool refuse = true;
  UpdateApplication::Parts parts;
  parts.page = page_;
  parts.timer = timer_;
  parts.executable_path = [this]() -> Result<std::filesystem::path> { return executable_; };
  parts.build_updater = [script = script_]() -> Result<std::unique_ptr<UpdaterFacility>> {
    return std::unique_ptr<UpdaterFacility>(new ScriptedUpdater(script));
  };
  // Drops the body while refuse is set and otherwise starts a real thread, so one application
  // meets both outcomes.
  parts.start_thread = [&refuse](std::function<void()> body) -> Result<void> {
    if (refuse) return fail(Error::message("Resource temporarily unavailable").context("Не удалось запустить поток обновления"));
    std::thread(std::move(body)).detach();
    return {};
  };
  std::shared_ptr<UpdateApplication> app = UpdateApplication::make(std::move(parts));

  // A check: refused with the reason, and the next one is not "already running".
  Result<void> check = start_update_check(app);
  ASSERT_FALSE(check);
  EXPECT_EQ(check.error().chain(), "Не удалось проверить наличие обновления: " + refused);
  EXPECT_EQ(update_status(*app), (UpdateStatus{false, "Не удалось проверить наличие обновления: " + refused}));
  // The checking payload comes first because the state is announced before the thread is
  // requested; the failure then replaces it.
  EXPECT_EQ(page_->payloads(), (std::vector<std::string>{kChecking, serialize_update_status(update_status(*app))}));
  EXPECT_FALSE(start_update_loop(app, notifier()));

  // An installation: ends as a failed one, the controller is never left waiting.
  app->update_state().state.pending = PendingUpdate{kRelease, "archive"};
  // The pending update was set directly in the state. The refusal drops it, so the caller learns
  // that nothing is left to wait for.
  EXPECT_EQ(start_pending_install(app), InstallStart::NothingPending);
  // Without the system's reason, unlike the check above, because the install message uses
  // display() and not chain().
  EXPECT_EQ(update_status(*app), (UpdateStatus{false, "Не удалось установить обновление: Не удалось запустить поток обновления"}));
  EXPECT_FALSE(installing(*app));

  refuse = false;
  const std::size_t before = page_->payloads().size();
  // Would be refused as already running if one of the refusals above had left busy set.
  ASSERT_TRUE(start_update_check(app));
  EXPECT_EQ(page_->wait_idle(before), R"({"busy":false,"message":"Установлена актуальная версия"})");
}

TEST_F(UpdateApplicationTest, APoisonedStateEndsTheProcess) {
  // This style runs the test program anew for the death statement, which suits a program that has
  // started other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        try {
          UpdateApplication::Locked locked = app_->update_state();
          // Unwinding destroys the guard during an exception, which poisons the lock; the next
          // party to lock the state then ends the process.
          throw std::runtime_error("a holder failed");
        } catch (const std::runtime_error&) {
        }
        (void)update_status(*app_);
      },
      "poisoned lock");
}

TEST_F(UpdateApplicationTest, OnlyAnInstalledBundleIsChecked) {
  // The refused paths each break one thing: no bundle at all, a folder without .app, an empty
  // bundle name, another program name, a trailing slash, a relative path.
  const struct { std::string path; bool installed; } cases[] = {
      {kInstalled, true},
      {"/Users/u/Apps/a.b.app/Contents/MacOS/pathmere", true},
      {"/work/build/debug/pathmere", false},
      {"/Applications/Brivel/Contents/MacOS/pathmere", false},
      {"/Applications/.app/Contents/MacOS/pathmere", false},
      {"/Applications/Brivel.app/Contents/MacOS/brivel", false},
      {"/Applications/Brivel.app/Contents/MacOS/pathmere/", false},
      {"Brivel.app/Contents/MacOS/pathmere", false}};
  for (const auto& c : cases) EXPECT_EQ(is_bundle_executable(c.path), c.installed) << c.path;

  executable_ = "/Applications/Brivel/Contents/MacOS/pathmere";
  EXPECT_EQ(check(), R"({"busy":false,"message":"Откройте установленную Brivel.app"})");
  // The path is examined before the updater is built, so the scripted updater was never asked.
  EXPECT_EQ(script_->checks, 0);
}

TEST_F(UpdateApplicationTest, DownloadedUpdateWaitsThenInstallsOrIsDownloadedAgainAfterAFailure) {
  // Payload positions in this test: 0 and 1 are the first check, 2 to 4 the second check with its
  // download, 5 and 6 the failed installation.
  start_update_loop(app_, notifier());
  ASSERT_TRUE(page_->wait_idle(0));
  // Set after the first check has gone idle, so that check found no release and the next one finds
  // it.
  script_->check = std::optional<Release>(kRelease);
  timer_->elapse();  // the next day
  ASSERT_TRUE(page_->wait_idle(2));
  EXPECT_EQ(payloads_from(2), (std::vector<std::string>{kChecking, R"({"busy":true,"message":"Скачиваю Brivel 0.2.45…"})",
                                                         kReady}));
  // Needs its own wait: the idle payload is sent just before the notifier is called, so the page
  // can be ahead of the notice.
  wait_for_notices(1);
  EXPECT_EQ(notices_, std::vector<bool>{false});

  // A waiting update is not checked again: no event, no thread.
  ASSERT_TRUE(start_update_check(app_));
  EXPECT_EQ(page_->payloads().size(), 5u);
  EXPECT_EQ(script_->checks, 2);

  script_->install = fail("Нет места на диске");
  ASSERT_EQ(start_pending_install(app_), InstallStart::Started);
  EXPECT_TRUE(installing(*app_));
  EXPECT_EQ(start_pending_install(app_), InstallStart::BusyInstalling);
  ASSERT_TRUE(page_->wait_idle(5));
  EXPECT_EQ(payloads_from(5), (std::vector<std::string>{R"({"busy":true,"message":"Устанавливаю Brivel 0.2.45…"})",
                                                         R"({"busy":false,"message":"Не удалось установить обновление: Нет места на диске"})"}));
  {
    UpdateApplication::Locked locked = app_->update_state();
    EXPECT_FALSE(locked.state.pending);
    EXPECT_FALSE(locked.state.installing);
  }
  EXPECT_FALSE(installing(*app_));
  EXPECT_EQ(start_pending_install(app_), InstallStart::NothingPending);  // the failed update is gone

  // The failed installation used up the archive, so this check downloads it a second time and adds
  // a second false notice.
  EXPECT_EQ(check(), kReady);
  EXPECT_EQ(script_->downloads, 2);
  script_->install = {};
  ASSERT_EQ(start_pending_install(app_), InstallStart::Started);
  // A successful installation sends no idle payload, so the test waits for the notice instead: two
  // downloads and one installation make three.
  wait_for_notices(3);
  EXPECT_EQ(notices_, (std::vector<bool>{false, false, true}));
  // The install thread calls the notifier under this lock, so taking it here waits until that
  // thread has left the state.
  UpdateApplication::Locked locked = app_->update_state();
  EXPECT_TRUE(locked.state.busy);
  EXPECT_TRUE(locked.state.installing);
  EXPECT_EQ(locked.state.message, "Устанавливаю Brivel 0.2.45…");
  EXPECT_EQ(script_->installs, 2);
}

TEST_F(UpdateApplicationTest, DailyLoopChecksAtOnceThenEveryDayAndDropsARefusal) {
  script_->hold = true;
  start_update_loop(app_, notifier());
  script_->wait_checking();
  // The loop is already asleep while its check is held, which shows that starting a check does not
  // wait for it.
  EXPECT_EQ(timer_->wait_sleeps(1), std::vector<std::chrono::seconds>{86'400s});
  timer_->elapse();  // a day passes while the first check still runs: that day's check is refused
  // The loop sleeps again after trying its check, so a second sleep proves that the refused
  // attempt is over before the payloads are compared.
  EXPECT_EQ(timer_->wait_sleeps(2), (std::vector<std::chrono::seconds>{86'400s, 86'400s}));
  EXPECT_EQ(page_->payloads(), std::vector<std::string>{kChecking});
  script_->release();
  ASSERT_TRUE(page_->wait_idle(0));
  {
    std::lock_guard lock(script_->mutex);
    // Holds the next check as well, so that wait_checking can catch it. The first check cleared
    // the checking flag when it ended, so the wait cannot be met by the old value.
    script_->hold = true;
  }
  timer_->elapse();
  script_->wait_checking();
  script_->release();
  ASSERT_TRUE(page_->wait_idle(2));
  // Three rounds of the loop but two checks: the refused round never reached the updater.
  EXPECT_EQ(script_->checks, 2);
  EXPECT_EQ(timer_->wait_sleeps(3).size(), 3u);
}

TEST_F(UpdateApplicationTest, TheRealApplicationChecksOnlyFromItsInstalledBundle) {
  // This test program does not lie in a bundle, so the check ends before any updater is built.
  std::shared_ptr<UpdateApplication> app =
      UpdateApplication::make(page_, UpdaterSettings{{"https://127.0.0.1:9/latest.json"}, "", true}, "0.2.44");
  // The manifest address is not contacted, because the bundle test comes first in the check
  // thread.
  ASSERT_TRUE(start_update_check(app));
  EXPECT_EQ(page_->wait_idle(0), R"({"busy":false,"message":"Откройте установленную Brivel.app"})");
}

TEST_F(UpdateApplicationTest, PageCommandsGoThroughTheShell) {
  // The application needs its page before the shell exists, so the page object is created empty
  // and attached once the shell is built.
  auto events = std::make_shared<ShellPageEvents>();
  desktop::AppBuilder builder;
  builder.state.manage<UpdateApplication>(make_app(events));
  builder.command_handler = [](desktop::Shell& shell, desktop::CommandRequest& request) {
    if (request.name == "update_status") handle_update_status(shell, request);
    else if (request.name == "check_updates") handle_check_updates(shell, request);
    else return false;
    return true;
  };
  Result<std::unique_ptr<desktop::FakeShell>> shell = desktop::FakeShell::build(std::move(builder));
  ASSERT_TRUE(shell);
  events->attach(**shell);
  desktop::WindowSettings main;
  main.label = "main";
  ASSERT_TRUE((*shell)->create_window(main));
  auto answer = [&](std::string_view name) {
    std::shared_ptr<desktop::FakeShell::Call> call = (*shell)->invoke(name);
    EXPECT_TRUE(call->wait());
    return std::pair(call->ok(), call->json());
  };

  EXPECT_EQ(answer("update_status"), std::pair(true, std::string(R"({"busy":false,"message":""})")));
  script_->hold = true;
  // The answer arrives while the check is still held, so the command reports that the check
  // started, not how it ended.
  EXPECT_EQ(answer("check_updates"), std::pair(true, std::string("null")));
  script_->wait_checking();
  // A refusal reaches the page as a failed call whose value is the message as a JSON string.
  EXPECT_EQ(answer("check_updates"), std::pair(false, std::string(R"("Обновление уже выполняется")")));
  EXPECT_EQ(answer("update_status"), std::pair(true, std::string(kChecking)));
  script_->release();
  const desktop::FakeShell::Emitted ended{"update-status", R"({"busy":false,"message":"Установлена актуальная версия"})"};
  // Polls for up to 30 seconds, 3000 turns of 10 ms, until the final event follows the checking
  // one.
  for (int i = 0; i < 3000 && (*shell)->emitted().size() < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ((*shell)->emitted(), (std::vector<desktop::FakeShell::Emitted>{{"update-status", kChecking}, ended}));
}

}  // namespace
}  // namespace brivel::updates
