#pragma once
// The corporate state the routing service works from: the one connected Cisco service (its tunnel
// interface, DNS servers and domains), or, with no Cisco session, the corporate network discovered
// behind another VPN interface. No state; any thread, bounded by its operation context.
#include <optional>
#include <string_view>

#include "config/config.h"
#include "core/error.h"
#include "domain_routing/corporate_dns.h"

namespace brivel::domain_routing::service {

inline constexpr std::string_view kCiscoChanging = "Cisco меняет состояние. Ожидаю завершения подключения или отключения";
inline constexpr std::string_view kSeveralCiscoSessions = "Несколько активных Cisco-подключений: корпоративный маршрут неоднозначен";

// `profile`: none reads only the Cisco services; `ignored_interface`: the AmneziaWG tunnel's.
Result<std::optional<CorporateDns>> read_cisco_state(const std::optional<config::Config>& profile,
                                                     std::optional<std::string_view> ignored_interface);

}  // namespace brivel::domain_routing::service
