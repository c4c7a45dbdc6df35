/*
 * Keeps domain routing in force as a loop that checks the installation, makes a routing pass,
 * publishes the status and sleeps until something changes. run_routing_daemon() takes the service
 * lock, ends a leftover engine and connects the signals before it hands the lock to Daemon::run().
 * A signal sets a flag, cancels the running pass and makes a pipe readable, so both work and sleep
 * end early. The loop leaves through stop(), which restores DNS and publishes a last status, or
 * through remove_service(), which uninstalls the service once its bundle has stayed in the Trash.
 */
#include "domain_routing/service/daemon.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <memory>

#include <fmt/core.h>

#include "control/operation_context.h"
#include "control/tool_runner.h"
#include "core/json.h"
#include "core/product.h"
#include "domain_routing/compatibility/drweb_exception.h"
#include "domain_routing/direct_rules_file.h"
#include "domain_routing/engine/engine_process_record.h"
#include "domain_routing/pass/evaluation_pass.h"
#include "domain_routing/routing_folder.h"
#include "domain_routing/service/dns_scope.h"
#include "domain_routing/service/install.h"
#include "domain_routing/service/installation.h"
#include "domain_routing/service/power.h"
#include "domain_routing/service/routing_pass.h"
#include "domain_routing/service/routing_status_reader.h"
#include "platform/change_watch.h"
#include "platform/files.h"
#include "platform/sysroot_files.h"
#include "platform/system_path.h"
#include "platform/tools.h"
#include "profiles/profile_store.h"
#include "transaction/rollback.h"

namespace brivel::domain_routing::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Nothing here sets it back to false, so one signal ends every loop that tests it, however late
// the test comes.
std::atomic<bool> stop_requested{false};
// The token of the daemon's passes, reachable from the signal handler (a lock-free store).
std::atomic<control::CancelToken*> stop_token{nullptr};
// Written by the handler so that a wait on any thread's behalf wakes at once.
std::atomic<int> stop_pipe_write{-1};

// The lock files last; they are unlinked while still held.
constexpr std::array<std::string_view, 22> kServiceFiles = {
    "brivel",         "sing-box",          "engine.json",       "engine.log",     "engine-process.json",
    "service.log",    "status.json",       "owner.json",        "enabled.json",   "installation.json",
    "power.json",     "resolvers.json",    "routes.json",       "virtual-guard.json", "direct-ips.json",
    "drweb-rule.json", "learned.json",     "fakeip-v2.db",      "repairs.json",   "repairs.lock",
    "operation.lock", "service.lock"};

// What can end a wait early. Either watch may be absent: the wait then relies on its time limit,
// and a missing folder watch is opened again at the next wait.
struct ChangeWatch {
  std::optional<platform::RouteSocket> route;
  std::optional<platform::FolderWatch> folder;
  fs::path folder_path;
  int stop_fd = -1;
};

constexpr std::string_view kStoppedText = "Доменная маршрутизация остановлена";

// launchd appends the daemon's error output to "service.log" for as long as the job lives.
constexpr off_t kServiceLogLimit = 1'048'576;

void print_line(const std::string& line) {
  // Just a regular file is cut, so a terminal or pipe is left alone. The size is tested before the
  // write, so the file may pass the limit by one line.
  struct stat log {};
  if (::fstat(STDERR_FILENO, &log) == 0 && S_ISREG(log.st_mode) && log.st_size > kServiceLogLimit) {
    // Cut back rather than grow for good; appends then start from the top again.
    if (::ftruncate(STDERR_FILENO, 0) == 0) ::lseek(STDERR_FILENO, 0, SEEK_SET);
  }
  std::fputs((line + "\n").c_str(), stderr);
  std::fflush(stderr);
}

// The files of the user's folder a pass reads; other entries changing there wake nothing.
bool pass_reads(std::string_view name) {
  return name == profiles::kProfilesFile || name == profiles::kLegacyProfileFile || name == pass::kPreparationFile ||
         name == kDirectRulesFile;
}

// Sleeps 200 ms (less when stopped), so that a burst of changes ends before the pass they wake.
void settle(int stop_fd) {
  const auto until = DaemonClock::now() + 200ms;
  // The handler sets the flag before it writes to the pipe, so a poll woken by the pipe finds this
  // condition false and the loop does not spin.
  while (DaemonClock::now() < until && !stop_requested.load()) {
    // Rounded up, because a rest of 0.4 ms would otherwise become a timeout of 0 and the loop
    // would spin until the time is reached.
    const auto rest = std::chrono::ceil<std::chrono::milliseconds>(until - DaemonClock::now());
    pollfd stop{stop_fd, POLLIN, 0};
    ::poll(&stop, 1, static_cast<int>(rest.count()));
  }
}

// Returns at a relevant change, a stop, a poll error or the time limit, without telling which,
// since the caller starts its next cycle in each case. The limit is fixed once, so a stream of
// unrelated events cannot prolong the wait.
void wait_for_network_change(ChangeWatch& watch, bool long_wait) {
  if (!watch.folder) watch.folder = platform::FolderWatch::open(watch.folder_path);
  // The longer wait needs both watches: with one missing, its kind of change is noticed only when
  // the time runs out.
  const auto limit = DaemonClock::now() + (long_wait && watch.route && watch.folder ? 6s : 3s);
  while (!stop_requested.load()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(limit - DaemonClock::now());
    if (left.count() <= 0) return;
    // poll() ignores a negative descriptor and leaves its revents at 0, so an absent watch needs
    // no separate case below.
    std::array<pollfd, 3> fds{pollfd{watch.route ? watch.route->fd() : -1, POLLIN, 0},
                              pollfd{watch.folder ? watch.folder->fd() : -1, POLLIN, 0},
                              pollfd{watch.stop_fd, POLLIN, 0}};
    if (::poll(fds.data(), fds.size(), static_cast<int>(left.count())) <= 0) return;
    if (fds[2].revents != 0) return;
    // The folder is handled before the route socket. A route message that arrived with it stays
    // queued and wakes the next wait.
    if (fds[1].revents != 0) {
      const platform::FolderEvent event = watch.folder->next_event(pass_reads);
      if (event == platform::FolderEvent::Unrelated) continue;
      if (event == platform::FolderEvent::Gone) {
        // Dropping the watch makes the next wait try to open the folder again, and keeps that wait
        // to 3 s if it is still gone.
        watch.folder.reset();
        return;
      }
      settle(watch.stop_fd);
      // What came during the settle belongs to the same change.
      for (pollfd more{watch.folder->fd(), POLLIN, 0}; ::poll(&more, 1, 0) > 0 && more.revents != 0;) {
        if (watch.folder->next_event() == platform::FolderEvent::Gone) {
          watch.folder.reset();
          break;
        }
      }
      return;
    }
    // poll() reported something, and neither the stop pipe nor the folder was it. So the route
    // socket fired and watch.route holds a value.
    std::array<char, 4096> message{};
    const ssize_t got = ::recv(watch.route->fd(), message.data(), message.size(), MSG_DONTWAIT);
    // The size test comes first because recv() may return -1, which would become a huge length in
    // the cast.
    if (got < 4 || !route_message_relevant(std::string_view(message.data(), static_cast<std::size_t>(got)))) continue;
    // Let a burst settle, then take it as one change.
    settle(watch.stop_fd);
    // Empties the socket so that the rest of the burst does not wake another pass. The time limit
    // keeps a steady flow of messages from holding the loop here.
    while (DaemonClock::now() < limit && ::recv(watch.route->fd(), message.data(), message.size(), MSG_DONTWAIT) > 0) {
    }
    return;
  }
}

// The lock lives as long as this descriptor: moving the struct hands the lock on, and closing the
// descriptor releases it.
struct LockFile {
  platform::UniqueFd fd;
};

Result<LockFile> take_service_lock() {
  const fs::path path = routing_file_on_disk(kServiceLockFile);
  // O_NOFOLLOW refuses a symbolic link in place of the lock file, and O_NONBLOCK keeps the open
  // from hanging on a FIFO before the check for a regular file.
  Result<platform::UniqueFd> opened = platform::open_path(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (!opened) return fail(opened.error());
  if (Result<void> regular = platform::require_regular_file(opened->get(), path); !regular) return fail(regular.error());
  int rc;
  do {
    rc = ::flock(opened->get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno == EWOULDBLOCK) return fail("Доменная маршрутизация уже запущена");
    return fail(Error::last_system());
  }
  return LockFile{std::move(*opened)};
}

// The outcome of the installation check of one cycle.
struct CheckOutcome {
  // Set by thirty_second_rule() alone; the other ways out of the check leave it false.
  bool removal_due = false;
};

class Daemon {
 public:
  Daemon(std::uint32_t uid, fs::path data_folder) : uid_(uid) { watch_.folder_path = std::move(data_folder); }

  Result<void> run(LockFile lock, std::shared_ptr<control::CancelToken> token, int stop_fd) {
    token_ = std::move(token);
    state_ = routing_state_factory()();
    watch_.stop_fd = stop_fd;
    watch_.route = platform::RouteSocket::open();
    watch_.folder = platform::FolderWatch::open(watch_.folder_path);
    start_ = DaemonClock::now();
    while (!stop_requested.load()) {
      const std::optional<bool> removed = installation_step();
      if (removed) {
        // stop() is skipped after a self-removal, because it would publish a status into the
        // folder that was just cleared. The lock is released when the parameter goes out of scope.
        if (*removed) return {};
        // No pass runs after a failed removal, as it would set up again what the removal took
        // down. The next cycle repeats the check.
        wait_for_network_change(watch_, false);
        continue;
      }
      pass_step();
    }
    return stop(std::move(lock));
  }

 private:
  std::chrono::milliseconds since_start() const {
    const auto elapsed = DaemonClock::now() - start_;
    return elapsed.count() < 0 ? 0ms : std::chrono::duration_cast<std::chrono::milliseconds>(elapsed);
  }

  // Compares with the last line only: A, A prints once, but A, B, A prints three times. A check
  // without a fault clears the memory, so the same fault is printed again when it returns.
  void print_once(const std::string& line) {
    if (last_printed_ == line) return;
    print_line(line);
    last_printed_ = line;
  }

  // None when the cycle goes on to its pass; true after a self-removal, false after a failed one.
  std::optional<bool> installation_step() {
    // A check that fails is printed but does not hold up routing: the cycle goes on to its pass.
    Result<CheckOutcome> check = check_installation();
    if (!check) {
      print_once(fmt::format("Не удалось проверить расположение приложения: {}", check.error().chain()));
      return std::nullopt;
    }
    if (!check->removal_due) {
      last_printed_.reset();
      return std::nullopt;
    }
    Result<void> removed = remove_service();
    if (removed) return true;
    print_once(fmt::format("{} · служба повторит проверку", removed.error().chain()));
    return false;
  }

  // Tries the recorded path first, then the file reference, which can still find a bundle that was
  // moved. Without a record there is nothing to judge, and the service stays.
  Result<CheckOutcome> check_installation() {
    const fs::path record_path = routing_file_on_disk(kInstallationFile);
    Result<bool> present = platform::path_exists(record_path);
    if (!present) return fail(present.error());
    if (!*present) return CheckOutcome{};
    Result<std::string> bytes = platform::read_regular_file(record_path);
    if (!bytes) return fail(bytes.error());
    Result<settings::ApplicationLocation> location = settings::parse_application_location(*bytes);
    if (!location) return fail(location.error());
    // The record keeps the macOS path, as on a Mac; a relative one names nothing.
    const fs::path recorded = platform::system_path(fs::path(location->bundle));
    Result<bool> own = recorded.is_absolute() ? is_own_bundle(recorded) : Result<bool>(false);
    if (!own) return fail(own.error());
    if (*own) return follow_bundle(recorded, *location);
    const std::optional<std::string> resolved = resolve_file_reference(location->reference);
    // Tested before is_own_bundle(), so that a bundle put in the Trash starts the countdown
    // instead of being followed there as a move. Later cycles keep the first time.
    if (resolved && path_in_trash(*resolved)) {
      if (!bundle_missing_since_) bundle_missing_since_ = since_start();
      return thirty_second_rule();
    }
    if (resolved) {
      Result<bool> moved_here = is_own_bundle(*resolved);
      if (!moved_here) return fail(moved_here.error());
      if (*moved_here) return follow_bundle(*resolved, *location);
    }
    // A countdown begun in the Trash goes on when the reference no longer resolves, as after the
    // Trash is emptied. A bundle that merely cannot be found does not start one.
    if (bundle_missing_since_) return thirty_second_rule();
    return CheckOutcome{};
  }

  // Writes the record only when the description changed. An error returns before the countdown is
  // cleared, so a countdown under way keeps its start.
  Result<CheckOutcome> follow_bundle(const fs::path& bundle, const settings::ApplicationLocation& stored) {
    Result<settings::ApplicationLocation> now = describe_installation(bundle);
    if (!now) return fail(now.error());
    if (*now != stored) {
      if (Result<void> saved = save_installation(*now, routing_file_on_disk(kInstallationFile).parent_path()); !saved) {
        return fail(saved.error());
      }
    }
    bundle_missing_since_.reset();
    return CheckOutcome{};
  }

  CheckOutcome thirty_second_rule() const {
    // The cast drops fractions: 29.9 s counts as 29 and is not yet due, 30.0 s is. Callers must
    // have set bundle_missing_since_, since it is dereferenced unchecked.
    return CheckOutcome{std::chrono::duration_cast<std::chrono::seconds>(since_start() - *bundle_missing_since_) > 29s};
  }

  // A failed pass does not end the daemon: its error becomes the status message and may raise a
  // notice, and the next cycle tries again after the short wait.
  void pass_step() {
    PassContext context{uid_, since_start(), token_};
    Result<std::string> outcome = state_->evaluate_routing(context);
    // A pass the stop cancelled has no outcome of its own: the stop publishes one.
    if (stop_requested.load()) return;
    std::optional<std::string> failure;
    std::string message;
    if (outcome) {
      message = *outcome;
    } else {
      failure = outcome.error().chain();
      message = *failure + " · служба повторит проверку";
    }
    if (std::optional<RepairNoticeTimer::Notice> notice = repairs_.observe(failure, message, DaemonClock::now())) {
      append_repair(notice->title, notice->body, notice->details,
                    notice->warning ? settings::Outcome::Warning : settings::Outcome::Success);
    }
    settings::Status status = state_->pass_status(outcome);
    status.message = message;
    status.updated_at = now_unix_seconds().value_or(0);
    publish(status);
    if (stop_requested.load()) return;
    wait_for_network_change(watch_, outcome.has_value() && !state_->public_sites_failing());
  }

  void publish(const settings::Status& status) {
    const auto now = DaemonClock::now();
    // When no write is needed the complaint is cleared too, so the next failure to publish is
    // printed at once.
    if (!publisher_.needs_write(status, now)) {
      publisher_.clear_complaint();
      return;
    }
    Result<void> written = platform::write_file_atomically(routing_file_on_disk(kStatusFile),
                                                           settings::serialize_routing_status(status), 0644, false);
    if (written) {
      // Recorded only after a successful write; a status that could not be written therefore still
      // differs and is tried again after the next pass.
      publisher_.written(status, now);
      publisher_.clear_complaint();
    } else if (publisher_.complain(now)) {
      print_line(fmt::format("Не удалось опубликовать состояние службы: {}", written.error().chain()));
    }
  }

  // Undoes routing first, while the files that describe it still exist, then the launchd entry,
  // then the files. The first failing step returns, and a later cycle starts again from the top,
  // so each step has to tolerate having been done already.
  Result<void> remove_service() {
    // The old state is destroyed before its successor is built. A successor is needed because
    // pass_step() dereferences state_ if a later step fails and the bundle then comes back.
    state_.reset();
    state_ = routing_state_factory()();
    Result<RoutingOperationLock> lock = lock_routing_operation();
    if (!lock) return fail(lock.error());
    if (Result<void> step = tear_down_routing(); !step) return step;
    if (Result<void> step = transaction::recover_switch_journal(uid_); !step) return step;
    if (Result<void> step = compatibility::remove_drweb_exception(); !step) return step;
    // launchd remembers a disabled job across restarts, so the service does not start again even
    // if a step after this one fails.
    if (Result<std::string> disabled = control::run_tool_text(tools::kLaunchctl,
                                                              {"disable", std::string(kRoutingLaunchdTarget)});
        !disabled) {
      return fail(disabled.error());
    }
    if (Result<void> step = remove_file_if_exists(platform::system_path(fs::path(kRoutingPlist))); !step) return step;
    for (std::string_view name : kServiceFiles) {
      if (Result<void> step = remove_file_if_exists(routing_file_on_disk(name)); !step) return step;
    }
    Result<std::vector<std::string>> left = platform::folder_names(platform::system_path(fs::path(kRoutingFolder)));
    if (!left) return fail(left.error());
    // Files that are not in kServiceFiles are left alone, and the folder stays with them.
    if (left->empty()) {
      if (Result<void> step = remove_routing_folder(); !step) return step;
    }
    // path-ok: the host's null device is the child's output, not a file of the simulated Mac
    platform::UniqueFd nothing(::open("/dev/null", O_RDWR | O_CLOEXEC));
    // Comes last because bootout makes launchd end the very job this code runs in; a step placed
    // after it might not be reached.
    Result<int> started =
        control::start_program(tools::kLaunchctl, {"bootout", std::string(kRoutingLaunchdTarget)}, nothing.get());
    if (!started) return fail(started.error());
    return {};
  }

  // A failed restore is published in the last status and is also the daemon's result, whereas a
  // failed status write is only printed.
  Result<void> stop(LockFile lock) {
    Result<void> restored = [] {
      // Bounded, so the whole stop fits in the job's ExitTimeOut whatever a program does.
      control::OperationContextGuard guard = control::enter_operation_context(control::fresh_operation_context(7s, 3s));
      return restore_dns_scope();
    }();
    settings::Status status = not_ready_status(
        restored ? std::string(kStoppedText) : fmt::format("{}: {}", kStoppedText, restored.error().chain()));
    status.version = std::string(kVersion);
    status.updated_at = now_unix_seconds().value_or(0);
    if (Result<void> written = platform::write_file_atomically(routing_file_on_disk(kStatusFile),
                                                               settings::serialize_routing_status(status), 0644, false);
        !written) {
      print_line(fmt::format("Не удалось опубликовать состояние службы: {}", written.error().chain()));
    }
    state_.reset();
    watch_.route.reset();
    watch_.folder.reset();
    // Released after DNS is restored and the status written, so a daemon started meanwhile cannot
    // take over halfway through the stop.
    lock.fd.reset();
    return restored;
  }

  std::uint32_t uid_;
  ChangeWatch watch_;
  std::unique_ptr<RoutingServiceState> state_;
  std::shared_ptr<control::CancelToken> token_;
  DaemonClock::time_point start_{};
  std::optional<std::string> last_printed_;
  std::optional<std::chrono::milliseconds> bundle_missing_since_;
  RepairNoticeTimer repairs_;
  StatusPublisher publisher_;
};

}  // namespace

// The flag is stored first, so that whatever the token or the pipe wakes already sees the stop.
void handle_stop_signal(int) {
  stop_requested.store(true);
  if (control::CancelToken* token = stop_token.load()) token->cancel();
  if (const int fd = stop_pipe_write.load(); fd >= 0) {
    const char byte = 1;
    // The pipe does not block, so a full one cannot hang the handler. The byte is left unread,
    // which keeps the pipe readable and makes every later poll on it return at once.
    [[maybe_unused]] ssize_t ignored = ::write(fd, &byte, 1);
  }
}

// Byte 3 selects the kind. Kinds 1 to 3 count only if the four bytes from offset 24 are zero, so
// they need 28 bytes; kinds 12 to 14 count from 4 bytes on.
bool route_message_relevant(std::string_view message) {
  if (message.size() < 4) return false;
  switch (static_cast<unsigned char>(message[3])) {
    case 1:
    case 2:
    case 3: {
      if (message.size() < 28) return false;
      return message[24] == 0 && message[25] == 0 && message[26] == 0 && message[27] == 0;
    }
    case 12:
    case 13:
    case 14:
      return true;
    default:
      return false;
  }
}

Result<void> remove_routing_folder() {
  return platform::remove_empty_folder(platform::system_path(fs::path(kRoutingFolder)));
}

// Reports a failure once it has lasted 8 s, and the recovery only if the failure was reported.
// Failures at 0 s and 4 s give nothing, one at 8 s gives the warning, and the next success gives
// the recovery notice.
std::optional<RepairNoticeTimer::Notice> RepairNoticeTimer::observe(const std::optional<std::string>& failure,
                                                                    std::string_view message,
                                                                    DaemonClock::time_point now) {
  if (!failure) {
    failure_since_.reset();
    if (!reported_) return std::nullopt;
    reported_.reset();
    return Notice{"Маршрутизация снова подтверждена", std::string(message), "", false};
  }
  if (reported_ == failure) return std::nullopt;
  // The time runs from the first failure since the last success, whatever its text. If the text
  // changes after 10 s of failing, the new one is reported at once.
  if (!failure_since_) failure_since_ = now;
  if (now - *failure_since_ < 8s) return std::nullopt;
  reported_ = failure;
  return Notice{"Автоматическая маршрутизация требует внимания", std::string(message), *failure, true};
}

bool StatusPublisher::needs_write(const settings::Status& status, DaemonClock::time_point now) const {
  if (!last_) return true;
  // The copy takes over the old timestamp, so a status that differs only in its time does not
  // count as changed.
  settings::Status compared = status;
  compared.updated_at = last_->updated_at;
  // An unchanged status is still rewritten to keep its time fresh. Whole seconds are compared, so
  // 5.9 s is not enough and 6 s is.
  return compared != *last_ || std::chrono::duration_cast<std::chrono::seconds>(now - last_at_) > 5s;
}

void StatusPublisher::written(const settings::Status& status, DaemonClock::time_point now) {
  last_ = status;
  last_at_ = now;
}

bool StatusPublisher::complain(DaemonClock::time_point now) {
  if (last_complaint_ && now - *last_complaint_ < 60s) return false;
  last_complaint_ = now;
  return true;
}

Result<void> run_routing_daemon(std::uint32_t uid) {
  // launchd keeps a root daemon apart from its caller: a closed log must not end it.
  std::signal(SIGPIPE, SIG_IGN);
  if (Result<void> folder = ensure_routing_folder(); !folder) return fail(routing_folder_error(folder.error()));
  Result<LockFile> lock = take_service_lock();
  if (!lock) return fail(lock.error());
  // Holding the lock, no other daemon's engine can rightly run: one still recorded was left by a
  // daemon killed outright, and would keep utun89 from every pass of ours.
  if (Result<void> ended = engine::stop_previous_engine(); !ended) {
    print_line(fmt::format("Не удалось остановить прежний TUN-обработчик: {}", ended.error().chain()));
  }

  // Static, because stop_token keeps pointing at it after this function returns and a late signal
  // may still cancel it.
  static std::shared_ptr<control::CancelToken> token = std::make_shared<control::CancelToken>();
  stop_token.store(token.get());
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) return fail(Error::last_system());
  platform::UniqueFd stop_read(pipe_fds[0]);
  platform::UniqueFd stop_write(pipe_fds[1]);
  stop_pipe_write.store(stop_write.get());
  // Declared after stop_write and so destroyed before it: the handler loses the descriptor number
  // before it is closed and could be given to another file.
  struct ForgetPipe {
    ~ForgetPipe() { stop_pipe_write.store(-1); }
  } forget_pipe;
  // Installed once the token and the pipe are in place, so the first signal already finds both.
  // The zeroed flags leave out SA_RESTART, so a signal can interrupt a blocking call.
  struct sigaction action {};
  action.sa_handler = handle_stop_signal;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);

  Result<settings::PowerState> power = read_power_state();
  if (!power) return fail(power.error());
  if (*power == settings::PowerState::Restoring || *power == settings::PowerState::Stopped) {
    return fail("Brivel выключена или ожидает завершения восстановления");
  }
  Result<fs::path> data_folder = profiles::locate_user_data_dir(uid);
  if (!data_folder) return fail(data_folder.error());
  pass::install_routing_service_facts();
  Daemon daemon(uid, *data_folder);
  return daemon.run(std::move(*lock), token, stop_read.get());
}

}  // namespace brivel::domain_routing::service
