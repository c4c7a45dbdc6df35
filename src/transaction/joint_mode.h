#pragma once
// The joint mode: the privileged helper's modes "on" (switch_together: the AmneziaWG tunnel is up,
// the switch starts Cisco itself) and "join" (join_cisco_session: Cisco is up and stays the user's
// own; AmneziaVPN is opened for the user and waited for). Each takes the operation lock, journals
// every change before making it, runs the joint routes under a watcher of both connections, and
// on any failure rolls the journal back and says so with the reset marker. Runs on the helper's
// operation thread; the watcher is one extra thread for the duration of the routes.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "config/config.h"
#include "connectivity/connectivity_probes.h"
#include "core/error.h"
#include "settings/model/service.h"
#include "transaction/joint_routes.h"

namespace brivel::transaction {

inline constexpr std::string_view kNoCiscoServiceText =
    "Подключение AnyConnect не найдено. Добавьте профиль в клиенте Cisco и выберите режим снова";
inline constexpr std::string_view kOtherSettingsText =
    "Старая сессия использует другие настройки. Сначала завершите её стандартным режимом";
inline constexpr std::string_view kOnVerifiedText =
    "Совместный режим проверен: AnyConnect подключён, корпоративные DNS и маршруты проверены, публичный HTTPS по IP "
    "и имени отвечает через Amnezia.";
inline constexpr std::string_view kJoinVerifiedText =
    "Совместный режим проверен: публичный HTTPS по IP и имени отвечает через Amnezia. Brivel не отключала "
    "существующую сессию Cisco.";

// Mode "on" with `keep_cisco` false; join_cisco_session calls it with true once the tunnel is up,
// so that a failure leaves the user's Cisco session running.
Result<void> switch_together(uid_t uid, const config::Config& profile, bool keep_cisco, const JointPorts& ports);

// Mode "join".
Result<void> join_cisco_session(uid_t uid, const config::Config& profile, const JointPorts& ports);

// The body of "join" under the operation lock. Requires: the caller holds the lock of `folder`.
Result<void> await_amnezia_and_join(const std::filesystem::path& folder, const settings::Service& service,
                                    const config::Config& profile, uid_t uid,
                                    const connectivity::ConnectivityResult& baseline, const JointPorts& ports);

// The wait's error under the last pf error text when the wait left one, else under
// "Не удалось дождаться подключения Amnezia".
Error amnezia_wait_error(const Error& wait_error, const std::optional<std::string>& last_pf_error);

// Registers "on" and "join" with the helper, both reading a switch profile. Start-up only.
void register_joint_modes(JointPorts ports);

}  // namespace brivel::transaction
