#pragma once
// Phrases of failure messages that the operation reports recognise by substring to turn an error
// text into advice for the user. Whoever words such a failure builds it from the constant here, and
// the reports match the same constant, so a reworded message cannot silently lose its advice.
// Their order of precedence belongs to the reports' table, not to this list.
#include <string_view>

#include "control/operation_context.h"

namespace brivel::control::phrase {

inline constexpr std::string_view kOperationCancelled = kCancelledText;
inline constexpr std::string_view kAfterNetworkChange = "После изменения сети";
inline constexpr std::string_view kAmneziaInternetUnconfirmed = "Интернет через Amnezia не подтверждён";
inline constexpr std::string_view kAmneziaServer = "сервер Amnezia";
inline constexpr std::string_view kToAmneziaServer = "серверу Amnezia";
// The administrator dialog's own code for "the user cancelled".
inline constexpr std::string_view kDialogCancelledCode = "(-128)";
inline constexpr std::string_view kDomainRulesUnconfirmed = "Доменные правила не подтвердили";
inline constexpr std::string_view kDomainRulesNotEnabled = "Не удалось включить доменные правила";
inline constexpr std::string_view kJointModeNeedsDomainRules = "Для совместного режима с доменными правилами";
inline constexpr std::string_view kOtherHostRouteExists = "уже существует другой точечный маршрут";
inline constexpr std::string_view kDirectRouteNotPinned = "Не удалось закрепить прямой маршрут";
inline constexpr std::string_view kSetUpProfile = "Настройте профиль";
inline constexpr std::string_view kCiscoNotRestored = "Cisco не восстановил соединение за 5 секунд";
inline constexpr std::string_view kCiscoSessionBroke = "Существующая сессия Cisco прервалась";
inline constexpr std::string_view kCiscoStillDisconnecting = "Cisco ещё отключается";
inline constexpr std::string_view kAmneziaWaitCancelled = "Ожидание Amnezia отменено";
inline constexpr std::string_view kAmneziaWaitEnded = "Ожидание Amnezia завершилось";
inline constexpr std::string_view kAmneziaVpnNotOpened = "Не удалось открыть AmneziaVPN";
inline constexpr std::string_view kChangedByOtherProgram = "изменён другой программой";
inline constexpr std::string_view kRollbackConflicts = "откат конфликтует";
inline constexpr std::string_view kAnyConnectStillConnected = "AnyConnect не отключился";
inline constexpr std::string_view kAnyConnectDisconnectFailed = "Не удалось отключить AnyConnect";
inline constexpr std::string_view kCheckBrivelProfile = "Проверьте профиль Brivel";
inline constexpr std::string_view kVpnServiceField = "vpn_service";
inline constexpr std::string_view kAnyConnectNotFound = "Подключение AnyConnect не найдено";
inline constexpr std::string_view kVpnHostsField = "vpn_hosts";
inline constexpr std::string_view kAnyConnectStateUnknown = "Не удалось определить состояние AnyConnect";
inline constexpr std::string_view kAnyConnectOffChangesUndone = "AnyConnect отключён, изменения приложения отменены";
inline constexpr std::string_view kAnyConnectAwaitsLogin = "AnyConnect ожидает входа";
inline constexpr std::string_view kWifiOrEthernet = "Wi-Fi/Ethernet";
inline constexpr std::string_view kGateway = "шлюз";
inline constexpr std::string_view kViaDirectDns = "через прямой DNS Brivel";
inline constexpr std::string_view kDns = "DNS";
inline constexpr std::string_view kDigProgram = "/usr/bin/dig";
inline constexpr std::string_view kTurnOnAmneziaFirst = "Сначала включите Amnezia";
inline constexpr std::string_view kFullIpv4Route = "полный IPv4-маршрут";
// The helper's own verdict on a rollback that left changes in the journal.
inline constexpr std::string_view kResetUnfinished = "Сброс не завершён";

}  // namespace brivel::control::phrase
