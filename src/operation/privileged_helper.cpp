#include "operation/privileged_helper.h"

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/core.h>

#include "core/text.h"
#include "operation/control_channel.h"
#include "platform/process_facts.h"

namespace brivel::operation {
namespace {

constexpr std::string_view kHelperOperation = "Операция Brivel";
constexpr std::string_view kDialogOperation = "Запрос администратора";
constexpr std::string_view kDialogScript =
    "on run argv\n"
    "return do shell script (item 1 of argv) with administrator privileges without altering line endings\n"
    "end run";

// The start line and its line feed: 25 bytes.
bool has_start_line(std::string_view text) {
  return text.size() > kHelperStartLine.size() && text.starts_with(kHelperStartLine) &&
         text[kHelperStartLine.size()] == '\n';
}

std::string_view without_start_line(std::string_view text) {
  return has_start_line(text) ? text.substr(kHelperStartLine.size() + 1) : text;
}

// The run's folder directly under /tmp: a real temporary folder, not a path of the Mac's system,
// so it is never mapped into the simulated Mac. Removed with everything in it when the run ends.
class PrivateFolder {
 public:
  static Result<PrivateFolder> create() {
    std::string pattern = "/tmp/brivel-XXXXXX";
    // path-ok: the run's own temporary folder on the host, never a path of the simulated Mac
    if (mkdtemp(pattern.data()) == nullptr) return fail(Error::last_system());
    return PrivateFolder(pattern);
  }
  PrivateFolder(PrivateFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  PrivateFolder& operator=(PrivateFolder&&) = delete;
  ~PrivateFolder() {
    if (path_.empty()) return;
    std::error_code ignored;
    // path-ok: the folder create() made, removed with the socket in it
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit PrivateFolder(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// Sets `done` and joins the accept thread on every way out.
class AcceptThread {
 public:
  explicit AcceptThread(ControlChannel& channel) : channel_(channel) {}
  AcceptThread(const AcceptThread&) = delete;
  AcceptThread& operator=(const AcceptThread&) = delete;
  ~AcceptThread() {
    channel_.done.store(true);
    if (thread_.joinable()) thread_.join();
  }
  Result<void> start() {
    try {
      thread_ = std::thread(serve_control_socket, std::ref(channel_));
    } catch (const std::system_error& error) {
      return fail(Error::system(error.code().value()));
    }
    return {};
  }

 private:
  ControlChannel& channel_;
  std::thread thread_;
};

// The dialog runs the executable itself as root; a helper that has connected is never started twice.
Result<std::string> retry_through_dialog(const ControlChannel& channel, const std::vector<std::string>& helper_words,
                                         std::chrono::seconds limit) {
  if (channel.connected.load()) return fail("Обработчик запущен; повторная авторизация запрещена");
  if (Result<void> checked = control::check_operation(); !checked) return fail(checked.error());
  std::string command_line;
  for (const std::string& word : shell_quote_words(helper_words)) {
    if (!command_line.empty()) command_line += ' ';
    command_line += word;
  }
  // The helper checks SUDO_UID when it is set; a value the application inherited would speak for a
  // sudo that never ran.
  Result<control::ToolOutput> dialog =
      control::run_tool(kDialogProgram, {"-e", std::string(kDialogScript), "--", command_line}, limit, {"SUDO_"});
  if (!dialog) return fail(dialog.error());
  Result<std::string> text = control::tool_output_text(kDialogOperation, *dialog);
  if (!text) return text;
  return std::string(without_start_line(*text));
}

}  // namespace

std::chrono::seconds helper_time_limit(std::size_t vpn_hosts, std::size_t corporate_resources,
                                       std::uint64_t connection_timeout_seconds) {
  return std::chrono::seconds((vpn_hosts + corporate_resources) * 12 + connection_timeout_seconds + 180);
}

HelperProfile helper_profile(const config::Config& profile) {
  HelperProfile helper{{}, helper_time_limit(profile.vpn_hosts.size(), profile.corporate_resources.size(),
                                             profile.connection_timeout_seconds)};
  config::serialize_config_compact(profile, helper.json);
  return helper;
}

Result<std::string> run_privileged_helper(std::string_view mode, const config::Config& profile,
                                          std::shared_ptr<control::CancelToken> cancel) {
  return run_privileged_helper(mode, helper_profile(profile), std::move(cancel));
}

std::optional<Result<std::string>> read_helper_result(const control::ToolOutput& output) {
  if (has_start_line(output.out)) {
    control::ToolOutput rest = output;
    rest.out.erase(0, kHelperStartLine.size() + 1);
    return control::tool_output_text(kHelperOperation, rest);
  }
  if (!output.success()) return std::nullopt;
  return Result<std::string>(
      fail("Обработчик Brivel не подтвердил запуск. Повторное выполнение отменено"));
}

std::vector<std::string> shell_quote_words(const std::vector<std::string>& words) {
  std::vector<std::string> quoted;
  quoted.reserve(words.size());
  for (const std::string& word : words) {
    std::string text = "'";
    for (const char c : word) {
      if (c == '\'') {
        text += "'\\''";
      } else {
        text += c;
      }
    }
    text += '\'';
    quoted.push_back(std::move(text));
  }
  return quoted;
}

Result<std::string> run_privileged_helper(std::string_view mode, const HelperProfile& profile,
                                          std::shared_ptr<control::CancelToken> cancel) {
  if (Result<void> checked = control::check_operation(); !checked) return fail(checked.error());

  // Destroyed in reverse order: the caller's context comes back, the accept thread ends, and
  // the folder goes last.
  Result<PrivateFolder> folder = PrivateFolder::create();
  if (!folder) return fail(folder.error());
  const std::filesystem::path socket_path = folder->path() / "control";

  ControlChannel channel;
  channel.caller_cancel = std::move(cancel);
  Result<UniqueFd> listener = listen_control_socket(socket_path);
  if (!listener) return fail(listener.error());
  channel.listener = std::move(*listener);

  AcceptThread accept_thread(channel);
  if (Result<void> started = accept_thread.start(); !started) return fail(started.error());

  if (!text::is_valid_utf8(socket_path.native())) return fail("Некорректный путь канала управления");

  // The caller's deadline does not bound the helper; its cancel reaches the run only through the
  // accept thread.
  const control::OperationContextGuard run_context =
      control::enter_operation_context(control::OperationContext{channel.context_cancel, std::nullopt, std::nullopt});

  Result<std::filesystem::path> executable = platform::executable_path();
  if (!executable) return fail(executable.error());
  if (!text::is_valid_utf8(executable->native())) return fail("Некорректный путь приложения");

  std::vector<std::string> helper_words{executable->native(), "--authorized-helper", std::string(mode),
                                        std::to_string(getuid()), profile.json, socket_path.native()};
  std::vector<std::string> sudo_args{"-k", "-S", "-p", "", "--"};
  sudo_args.insert(sudo_args.end(), helper_words.begin(), helper_words.end());

  Result<control::ToolOutput> sudo = control::run_tool(kSudoProgram, sudo_args, profile.limit);
  if (!sudo) return fail(sudo.error());
  if (std::optional<Result<std::string>> result = read_helper_result(*sudo)) return std::move(*result);
  return retry_through_dialog(channel, helper_words, profile.limit);
}

}  // namespace brivel::operation
