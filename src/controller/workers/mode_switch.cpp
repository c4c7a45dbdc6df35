/*
 * Runs one switch on the calling thread and posts its outcome as a single SwitchFinished. A reset
 * goes straight to the helper; a switch on checks the profile, the Cisco service, the macOS
 * version and the domain rules, then takes one of three ways: "on" when the Amnezia tunnel is up,
 * "join" when only Cisco is connected, otherwise "prepare", a wait for the tunnel and then "on".
 * The steps share a SwitchContext and the thread's operation context, which carries the cancel
 * flag and limits. Errors pass back up as results, gaining a sentence of context on some paths.
 */
#include "controller/workers/mode_switch.h"

#include <optional>
#include <string>
#include <utility>

#include "config/config.h"
#include "connectivity/connectivity_probes.h"
#include "control/tool_runner.h"
#include "core/product.h"
#include "domain_routing/routing_folder.h"
#include "domain_routing/service/routing_status_reader.h"
#include "network/amnezia_tunnel.h"
#include "network/cisco_service.h"
#include "network/network_state.h"
#include "operation/operation_reports.h"
#include "operation/privileged_helper.h"
#include "profiles/profile_store.h"
#include "session/session_file.h"
#include "controller/workers/operation_workers.h"

namespace brivel::controller::workers {
namespace {

using namespace std::chrono_literals;

constexpr char kNoHosts[] = "Настройте профиль: добавьте VPN-сервер подключения Cisco";
constexpr char kNoCisco[] =
    "Подключение AnyConnect не найдено. Добавьте профиль в клиенте Cisco и выберите режим снова";
constexpr char kOldMacos[] = "Для совместного режима с доменными правилами требуется macOS 26 или новее";
constexpr char kAmneziaNotOpened[] =
    "Не удалось открыть AmneziaVPN. AnyConnect отключён, предыдущая сессия очищена. Установите или откройте "
    "AmneziaVPN вручную и повторите режим";
constexpr char kAmneziaWaitOver[] =
    "Ожидание Amnezia завершилось. Подключите AmneziaWG без раздельного туннелирования и повторите режим";
constexpr char kPreparedOnly[] =
    "Подготовка завершена: предыдущая сессия очищена, AnyConnect был отключён. Целевой режим не подтверждён; "
    "повторите его выбор";

// State of one run, living in run_mode_switch's stack frame; `handle` is a reference, so the
// context must not outlive that call. `profile` and `amnezia_limit` start as defaults, and
// switch_on replaces both from the active profile.
struct SwitchContext {
  config::Config profile;
  std::chrono::seconds amnezia_limit{180};
  std::shared_ptr<control::CancelToken> cancel;
  const ControllerHandle& handle;
  std::uint64_t generation;
  SwitchTiming timing;
};

// Posting is best effort: when the controller no longer accepts events, the switch still carries
// on.
void progress(const SwitchContext& c, std::string title, std::string body) {
  (void)c.handle.post(event::SwitchProgress{
      operation::new_operation_report(std::move(title), std::move(body), "", settings::Outcome::Running),
      c.generation});
}

Error with_context(std::string sentence, Error cause) { return std::move(cause).context(std::move(sentence)); }

Result<settings::Service> require_cisco_service(const config::Config& profile) {
  Result<std::optional<settings::Service>> found = network::find_cisco_service(profile);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return fail(kNoCisco);
  return std::move(**found);
}

Result<std::string> run_helper(const SwitchContext& c, std::string_view mode) {
  return operation::run_privileged_helper(mode, c.profile, c.cancel);
}

// Shared end of the reset and of the two ways that finish with "on". For "on", the session is
// saved before the helper is asked, and each failed check returns before the save, so the helper
// starts with the service and interface found just now already on record.
Result<std::string> run_switch_helper(const SwitchContext& c, bool reset) {
  if (Result<void> ok = control::check_operation(); !ok) return std::unexpected(std::move(ok.error()));
  if (reset) {
    progress(c, "Возвращаю стандартный режим…",
             "Подтвердите действие через Touch ID или паролем macOS. Brivel отменит свои изменения и отключит "
             "AnyConnect из активной сессии. Затем используйте нужный VPN обычным способом.");
    return run_helper(c, "reset");
  }
  if (Result<void> ok = domain_routing::service::wait_direct_zones_confirmed(); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  Result<settings::Service> service = require_cisco_service(c.profile);
  if (!service) return std::unexpected(std::move(service.error()));
  Result<std::string> interface = network::require_amnezia_tunnel();
  if (!interface) return std::unexpected(std::move(interface.error()));
  if (Result<void> saved = session::save_session(settings::Session{*service, *interface, true}); !saved) {
    return std::unexpected(std::move(saved.error()));
  }
  progress(c, "Подключаю рабочий VPN…",
           "Подтвердите действие через Touch ID или паролем macOS. Если AnyConnect попросит пароль или код — "
           "завершите вход в его окне.");
  return run_helper(c, "on");
}

Result<void> open_amnezia_and_wait(const SwitchContext& c) {
  progress(c, "Подключите Amnezia — продолжу автоматически",
           "В AmneziaVPN выберите AmneziaWG и нажмите «Подключить». Отключите раздельное туннелирование. "
           "AnyConnect уже отключён. Ожидание можно отменить в «Настройки → Обзор».");
  Result<control::ToolOutput> opened = control::run_tool("/usr/bin/open", {"-a", "AmneziaVPN"}, 12s);
  Result<std::string> text = opened ? control::tool_output_text("/usr/bin/open", *opened)
                                    : Result<std::string>(std::unexpected(std::move(opened.error())));
  if (!text) return std::unexpected(with_context(kAmneziaNotOpened, std::move(text.error())));

  // Puts the profile's connection timeout on the wait while keeping the tool limit already in
  // force. The guard comes after the launch of AmneziaVPN, so that launch does not use up the
  // time.
  control::OperationContextGuard bounded = control::enter_operation_context(
      control::nested_operation_context(c.amnezia_limit, control::current_operation_context().tool_limit));
  const auto deadline = control::current_operation_context().deadline;
  std::optional<std::string> previous;
  for (;;) {
    Result<void> step = control::check_operation();
    if (step) {
      Result<network::AmneziaDetection> found = network::detect_amnezia_tunnel();
      if (found) {
        const std::optional<std::string>& now = found->tunnel.interface;
        // The tunnel counts as up once two looks in a row name the same interface. With the 500 ms
        // default, looks of utun4, none, utun4, utun4 finish at the fourth, about 1.5 s after the
        // first; a changed name starts the pair over.
        if (now && previous == now) return {};
        previous = now;
        step = control::sleep_cancellable(c.timing.amnezia_poll);
      } else {
        step = std::unexpected(std::move(found.error()));
      }
    }
    if (!step) {
      // Once the deadline has passed, the failure is reported as the wait being over, with the
      // step's own error as its cause; before it, a cancellation or detection error returns
      // unchanged.
      if (deadline && control::MonotonicClock::now() >= *deadline) {
        return std::unexpected(with_context(kAmneziaWaitOver, std::move(step.error())));
      }
      return step;
    }
  }
}

// A ready status from another version does not count, so switch_on asks for "routing-install" in
// that case too.
bool routing_ready_for_this_version() {
  if (!domain_routing::read_routing_enabled()) return false;
  const settings::Status status = domain_routing::service::read_routing_status();
  return status.ready && status.version == kVersion;
}

// Every failure on the way, from a missing service to output that does not parse, reads as not
// connected. switch_on then takes the "prepare" way instead of "join".
bool cisco_connected(const config::Config& profile) {
  Result<settings::Service> service = require_cisco_service(profile);
  if (!service) return false;
  Result<control::ToolOutput> output = control::run_tool("/usr/sbin/scutil", {"--nc", "status", service->id}, 12s);
  if (!output) return false;
  Result<std::string> text = control::tool_output_text("/usr/sbin/scutil", *output);
  if (!text) return false;
  Result<network::CiscoStatus> status = network::parse_nc_status(*text);
  return status && *status == network::CiscoStatus::Connected;
}

Result<std::string> switch_on(SwitchContext& c) {
  Result<config::Config> profile = profiles::load_active_config();
  if (profile) {
    if (Result<void> valid = config::validate_config(*profile); !valid) profile = std::unexpected(valid.error());
  }
  if (!profile) return std::unexpected(with_context("Проверьте профиль Brivel", std::move(profile.error())));
  c.profile = std::move(*profile);
  c.amnezia_limit = std::chrono::seconds(c.profile.connection_timeout_seconds);
  // These checks come before the first progress report and helper run, so a profile or system that
  // cannot work ends without an administrator prompt.
  if (c.profile.vpn_hosts.empty()) return fail(kNoHosts);
  Result<settings::Service> service = require_cisco_service(c.profile);
  if (!service) return std::unexpected(std::move(service.error()));
  if (Result<void> listed = network::check_cisco_server_listed(c.profile.vpn_hosts, service->id); !listed) {
    return std::unexpected(std::move(listed.error()));
  }
  if (!domain_routing::supports_domain_routing()) return fail(kOldMacos);

  progress(c, "Проверяю доменные правила…", "Правила должны быть включены до перехода в совместный режим.");
  if (!routing_ready_for_this_version()) {
    Result<std::string> installed = run_helper(c, "routing-install");
    if (!installed) return std::unexpected(with_context("Не удалось включить доменные правила", std::move(installed.error())));
  }
  if (Result<void> ok = control::check_operation(); !ok) return std::unexpected(std::move(ok.error()));
  // Only success matters here: an error also means no usable tunnel and falls through to the ways
  // below. run_switch_helper asks again for the interface name it records.
  if (network::require_amnezia_tunnel()) return run_switch_helper(c, false);

  if (cisco_connected(c.profile)) {
    if (Result<void> ok = control::check_operation(); !ok) return std::unexpected(std::move(ok.error()));
    Result<settings::Service> joined = require_cisco_service(c.profile);
    if (!joined) return std::unexpected(std::move(joined.error()));
    // The interface stays empty because there is no tunnel to name yet; a failed save stops the
    // switch before "join" is asked for.
    if (Result<void> saved = session::save_session(settings::Session{*joined, "", true}); !saved) {
      return std::unexpected(std::move(saved.error()));
    }
    progress(c, "Подключаю Amnezia к работающему Cisco…",
             "Подтвердите действие через Touch ID или паролем macOS. Откроется AmneziaVPN: если VPN не подключился "
             "автоматически, нажмите «Подключить». Brivel продолжит автоматически, сохраняя сессию Cisco. Ожидание "
             "можно отменить.");
    return run_helper(c, "join");
  }

  progress(c, "Подготавливаю подключения…",
           "Подтвердите действие через Touch ID или паролем macOS. Brivel отключит AnyConnect и уберёт изменения "
           "старой сессии перед подключением Amnezia.");
  // The old session record is removed only once "prepare" has succeeded; when it is refused or
  // fails, this code leaves the record alone.
  Result<std::string> prepared = run_helper(c, "prepare");
  if (!prepared) return prepared;
  (void)session::remove_session();
  if (Result<void> waited = open_amnezia_and_wait(c); !waited) return std::unexpected(std::move(waited.error()));
  Result<std::string> on = run_switch_helper(c, false);
  // By now AnyConnect is off and the old session cleared, so a late failure also says that the
  // preparation did happen.
  if (!on) return std::unexpected(with_context(kPreparedOnly, std::move(on.error())));
  return on;
}

}  // namespace

void run_mode_switch(ControllerHandle handle, std::shared_ptr<control::CancelToken> switch_cancel,
                     std::uint64_t generation, bool reset, SwitchTiming timing) {
  // The default helper profile is enough for a reset, which never loads the active one and so does
  // not depend on the profile file being readable.
  SwitchContext c{default_helper_profile(), std::chrono::seconds(180), switch_cancel, handle, generation, timing};
  Result<std::string> result = std::string();
  {
    // A reset cannot be cancelled; its helper run still gets the switch's flag.
    control::OperationContextGuard context = control::enter_operation_context(
        control::OperationContext{reset ? nullptr : switch_cancel, std::nullopt, std::nullopt});
    result = reset ? run_switch_helper(c, true) : switch_on(c);
  }
  event::SwitchFinished finished;
  finished.generation = generation;
  if (result) {
    finished.result = {false, std::move(*result)};
  } else {
    finished.result = {true, result.error().chain()};
  }
  // A successful switch on carries no probes; a failure or a reset does. They run after the block
  // above has closed, outside the switch's operation context, so its cancel flag does not cut them
  // short.
  if (finished.result.failed || reset) {
    finished.connectivity = connectivity::run_connectivity_probes(network::read_network_state());
  }
  (void)handle.post(std::move(finished));
}

}  // namespace brivel::controller::workers
