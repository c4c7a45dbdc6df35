#include "operation/helper_side.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/core.h>

#include "control/operation_context.h"
#include "operation/control_channel.h"
#include "operation/privileged_helper.h"
#include "platform/process_facts.h"

namespace brivel::operation {
namespace {

using namespace std::chrono_literals;

constexpr uid_t kFirstOrdinaryUid = 501;
constexpr std::chrono::seconds kHelperDeadline = 1200s;

// Every mode the helper knows; those not registered yet fail with a clear sentence.
constexpr std::array<std::string_view, 10> kKnownModes{"on",       "join",      "off",           "reset",
                                                       "prepare",  "check",     "power-on",      "power-off",
                                                       "routing-install", "routing-remove"};

std::map<std::string, HelperModeWork, std::less<>>& registry() {
  static std::map<std::string, HelperModeWork, std::less<>> modes{
      {"check", [](const HelperInvocation&) -> Result<void> {
         write_helper_output(std::string(kCheckSentence) + "\n");
         return {};
       }}};
  return modes;
}

// The first output line that could not be written, kept for the run's result.
class OutputFailure {
 public:
  void keep(Error error) {
    const std::lock_guard lock(mutex_);
    if (!first_) first_ = std::move(error);
  }
  std::optional<Error> take() {
    const std::lock_guard lock(mutex_);
    return std::exchange(first_, std::nullopt);
  }

 private:
  std::mutex mutex_;
  std::optional<Error> first_;
};

OutputFailure& output_failure() {
  static OutputFailure failure;
  return failure;
}

Result<void> write_standard_output(std::string_view text) {
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    Error error = Error::last_system();
    std::clearerr(stdout);
    return fail(std::move(error));
  }
  return {};
}

// The running watcher; stopped and joined on every way out of the helper run.
class Watcher {
 public:
  Watcher() = default;
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;
  ~Watcher() { stop(); }

  Result<void> start(UniqueFd socket) {
    const int flags = fcntl(socket.get(), F_GETFL);
    if (flags < 0 || fcntl(socket.get(), F_SETFL, flags | O_NONBLOCK) != 0) return fail(Error::last_system());
    cancel_ = std::make_shared<control::CancelToken>();
    try {
      thread_ = std::thread(
          [this](UniqueFd fd) { watch_control_connection(std::move(fd), stop_, *cancel_); }, std::move(socket));
    } catch (const std::system_error& error) {
      return fail(Error::system(error.code().value()));
    }
    return {};
  }
  void stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  const std::shared_ptr<control::CancelToken>& cancel() const { return cancel_; }

 private:
  std::atomic<bool> stop_{false};
  std::shared_ptr<control::CancelToken> cancel_;  // null without a channel: never cancelled
  std::thread thread_;
};

// Connects to the application's socket, checks that `uid` is on the other end and waits for "G".
Result<UniqueFd> shake_hands(const std::string& socket_path, uid_t uid) {
  Result<UniqueFd> socket_fd = connect_control_socket(socket_path);
  if (!socket_fd) return fail(socket_fd.error().context("Канал управления закрыт; операция отменена"));
  Result<platform::PeerIdentity> peer = platform::peer_identity(socket_fd->get());
  if (!peer) return fail(peer.error());
  if (peer->uid != uid) return fail("UID канала управления не совпадает");
  const timeval receive_timeout{2, 0};
  if (setsockopt(socket_fd->get(), SOL_SOCKET, SO_RCVTIMEO, &receive_timeout, sizeof receive_timeout) != 0) {
    return fail(Error::last_system());
  }
  char byte = 0;
  for (;;) {
    const ssize_t got = read(socket_fd->get(), &byte, 1);
    if (got == 1) break;
    if (got == 0) return fail("failed to fill whole buffer");
    if (errno != EINTR) return fail(Error::last_system());
  }
  if (byte != kStartByte) return fail("Операция отменена до запуска");
  return socket_fd;
}

// Under sudo the uid word must be the invoking user's own uid; only root (without sudo, or root
// through sudo) may name another.
Result<void> check_uid_against_sudo(uid_t uid) {
  const char* sudo_uid = getenv("SUDO_UID");
  if (sudo_uid == nullptr) return {};
  Result<uid_t> invoker = parse_uid_word(sudo_uid);
  if (invoker && (*invoker == 0 || *invoker == uid)) return {};
  return fail("UID не совпадает с пользователем, запустившим sudo");
}

Result<void> run_mode(const std::string& mode, const HelperInvocation& invocation) {
  const auto found = registry().find(mode);
  if (found != registry().end()) return found->second(invocation);
  for (const std::string_view known : kKnownModes) {
    if (known == mode) return fail(fmt::format("Режим {} не поддерживается этой сборкой", mode));
  }
  return fail("Неизвестный режим");
}

}  // namespace

void register_helper_mode(std::string_view mode, HelperModeWork work) {
  registry().insert_or_assign(std::string(mode), std::move(work));
}

Result<config::Config> require_profile(const HelperInvocation& invocation) {
  if (!invocation.profile) return fail("Нет профиля");
  Result<config::Config> profile = config::parse_config_json(*invocation.profile);
  if (!profile) return profile;
  if (Result<void> valid = config::validate_config(*profile); !valid) return fail(valid.error());
  return profile;
}

Result<config::Config> require_switch_profile(const HelperInvocation& invocation) {
  if (!invocation.profile) return fail("Нет профиля");
  Result<config::Config> profile = config::parse_config_json(*invocation.profile);
  if (!profile) return profile;
  if (Result<void> valid = config::validate_config_for_switch(*profile); !valid) return fail(valid.error());
  return profile;
}

Result<uid_t> parse_uid_word(std::string_view word) {
  if (word.empty()) return fail("cannot parse integer from empty string");
  std::string_view digits = word;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return fail("invalid digit found in string");
  std::uint64_t value = 0;
  bool too_large = false;
  for (const char c : digits) {
    if (c < '0' || c > '9') return fail("invalid digit found in string");
    if (!too_large) {
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
      too_large = value > 0xFFFF'FFFFu;
    }
  }
  if (too_large) return fail("number too large to fit in target type");
  return static_cast<uid_t>(value);
}

Result<uid_t> parse_ordinary_uid(std::string_view word) {
  Result<uid_t> uid = parse_uid_word(word);
  if (!uid) return uid;
  if (*uid < kFirstOrdinaryUid) return fail("Нужна обычная учётная запись macOS");
  return uid;
}

void write_helper_output(std::string_view text) {
  if (Result<void> written = write_standard_output(text); !written) output_failure().keep(written.error());
}

Result<void> run_helper(const std::vector<std::string>& args) {
  // A root process outlives its caller: when the application goes away, the lines it would have read
  // fail as writes instead of ending the helper in the middle of its work.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  (void)sigaction(SIGPIPE, &ignore, nullptr);

  if (geteuid() != 0) return fail("Изменение сети требует прав администратора");
  // The application relies on this line coming first, before any check below can fail.
  if (args.front() == "--authorized-helper") {
    if (Result<void> written = write_standard_output(std::string(kHelperStartLine) + "\n"); !written) {
      return written;
    }
  }
  if (args.size() < 3) return fail("Не указан UID");
  Result<uid_t> uid = parse_ordinary_uid(args[2]);
  if (!uid) return fail(uid.error());
  const HelperInvocation invocation{*uid, args.size() > 3 ? std::optional(args[3]) : std::nullopt};
  // Before any socket is touched: a user allowed to sudo this program must not act for another user,
  // nor reach another user's live control channel by naming it.
  if (Result<void> checked = check_uid_against_sudo(*uid); !checked) return checked;

  Watcher watcher;
  if (args.size() > 4) {
    Result<UniqueFd> channel = shake_hands(args[4], *uid);
    if (!channel) return fail(channel.error());
    if (Result<void> started = watcher.start(std::move(*channel)); !started) return started;
  }

  Result<void> result;
  {
    const control::OperationContextGuard helper_context = control::enter_operation_context(
        control::OperationContext{watcher.cancel(), control::MonotonicClock::now() + kHelperDeadline, std::nullopt});
    result = control::check_operation();
    // An unknown mode is found only here, after the handshake.
    if (result) result = run_mode(args[1], invocation);
  }
  watcher.stop();
  if (std::optional<Error> lost = output_failure().take(); lost && result) {
    return fail(std::move(*lost).context("Вывод обработчика не дошёл до приложения"));
  }
  return result;
}

}  // namespace brivel::operation
