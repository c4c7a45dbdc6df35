/*
 * Brings a Cisco connection up beside a running Amnezia tunnel in one pass that stops at the first
 * failed step. Routes and the hosts block are prepared before Cisco starts, because its interface
 * name, DNS servers and corporate addresses can be read and checked only once it is connected. The
 * journal passes through the steps that change the Mac, and its gateway and interface are what the
 * final checks compare against. Those checks run after the last change and re-read the live state,
 * since starting Cisco and waiting for a sign-in can take long enough for the network to change.
 */
#include "transaction/joint_routes.h"

#include <algorithm>
#include <set>

#include <fmt/core.h>

#include "config/config.h"
#include "control/operation_context.h"
#include "network/amnezia_endpoint.h"
#include "network/amnezia_tunnel.h"
#include "network/cisco_service.h"
#include "network/dns_lookup.h"
#include "network/route.h"
#include "network/text_lines.h"
#include "platform/tools.h"
#include "transaction/cisco_connection.h"
#include "transaction/cisco_dns.h"
#include "transaction/host_routes.h"
#include "transaction/hosts_file.h"
#include "transaction/pf_tables.h"

namespace brivel::transaction {
namespace {

using control::MonotonicClock;
using network::CiscoStatus;
using namespace std::chrono_literals;

// With a one-second limit the status is read at about 0, 500 and 1000 ms, and the third read is
// the last.
constexpr auto kStartPoll = 500ms;
constexpr std::uint16_t kDnsPort = 53;

// A failed lookup keeps its own error, and `changed_text` is used only when a tunnel is found on
// another interface. The caller passes the text because the same mismatch is reported differently
// at different moments.
Result<void> require_same_tunnel(std::string_view expected, std::string_view changed_text) {
  Result<std::string> interface = network::require_amnezia_tunnel();
  if (!interface) return fail(interface.error());
  if (*interface != expected) return fail(std::string(changed_text));
  return {};
}

// The client window is where the user signs in; opening it is a courtesy, so a failure is ignored.
void open_cisco_client(uid_t uid) { (void)run_in_user_session(uid, tools::kOpen, {"-b", std::string(kCiscoBundleId)}); }

// The addresses the first corporate DNS server that answers gives for `name`.
Result<std::vector<std::string>> resolve_corporate_name(const std::string& name,
                                                        const std::vector<std::string>& dns_servers) {
  // Servers are asked in the given order, and a failed one is passed over with its error dropped.
  // A later answer therefore still counts, and an empty list ends in the same failure as a list
  // where nobody answers.
  for (const std::string& server : dns_servers) {
    if (Result<std::vector<std::string>> addresses = network::resolve_with_dig(name, server, kDnsPort)) {
      return addresses;
    }
  }
  return fail(fmt::format("Корпоративные DNS не отвечают для {}", name));
}

// The cache flush follows only a successful write. Both steps take the journal, and the pair runs
// twice in a switch: once before Cisco starts and once after the corporate names have been
// checked.
Result<void> write_hosts_and_flush(const std::filesystem::path& folder, settings::Journal& journal,
                                   const VpnHostMap& vpn_hosts, const std::set<std::string>& released) {
  if (Result<void> written = write_managed_hosts(folder, journal, vpn_hosts, released); !written) return written;
  return flush_pending_hosts_cache(folder, journal);
}

// The final look: the tunnel, Cisco, the physical network and the pinned servers as they were.
Result<void> check_nothing_moved(const settings::Journal& journal, std::string_view amnezia_interface,
                                 const network::AmneziaEndpoints& servers, const JointPorts& ports) {
  if (Result<void> same = require_same_tunnel(
          amnezia_interface, "Amnezia изменила интерфейс во время переключения. Повторите выбранный режим");
      !same) {
    return same;
  }
  // The status is read here as well as at the end, so that a Cisco which is already down gets the
  // text about signing in and the slower checks below are not started.
  Result<std::string> status_text = network::nc_status(journal.service.id);
  if (!status_text) return fail(status_text.error());
  Result<CiscoStatus> status = network::parse_nc_status(*status_text);
  if (!status) return fail(status.error());
  if (*status != CiscoStatus::Connected) {
    return fail("AnyConnect ожидает входа или отключился во время проверки. Завершите вход и повторите режим");
  }
  // Host routes were pinned through the gateway and interface held in the journal. After a change
  // of network they would point at the old gateway, so a difference in either one ends the switch.
  Result<network::DefaultGateway> physical = network::default_gateway();
  if (!physical) return fail(physical.error());
  if (physical->gateway != journal.gateway || physical->interface != journal.interface) {
    return fail("Изменился шлюз Wi-Fi/Ethernet. Повторите выбранный режим для новой сети");
  }
  if (Result<void> verified = network::verify_amnezia_tunnel(amnezia_interface); !verified) {
    return fail(std::move(verified.error()).context("Интернет через Amnezia не подтверждён"));
  }
  // The endpoints are compared with the set read before pinning. A server that appeared since then
  // would have no pinned route.
  Result<network::AmneziaEndpoints> servers_now = network::read_amnezia_endpoint(amnezia_interface);
  if (!servers_now) return fail(servers_now.error());
  if (*servers_now != servers) return fail("Сервер Amnezia изменился во время подключения. Повторите совместный режим");
  for (const std::string& server : servers) {
    Result<network::RouteInfo> route = network::route_to(server);
    if (!route) return fail(route.error());
    // Keep means that the existing route already goes through the journal's gateway and interface.
    // A decision that would require a change shows that the pin no longer holds, and it is
    // reported here, not repaired.
    Result<network::HostRouteDecision> decision =
        network::check_existing_host_route(*route, server, journal.gateway, journal.interface);
    if (!decision) return fail(decision.error());
    if (*decision != network::HostRouteDecision::Keep) return fail("Маршрут к серверу Amnezia изменился во время проверки");
  }
  // The tunnel is checked a second time because the internet and route checks above take time,
  // during which it could have moved to another interface.
  if (Result<void> same =
          require_same_tunnel(amnezia_interface, "Amnezia изменила интерфейс во время проверки интернета");
      !same) {
    return same;
  }
  // The wait for the zones can be long, so Cisco is checked after it: a connection that drops
  // during the wait is still caught by the last line.
  if (Result<void> confirmed = ports.wait_direct_zones_confirmed(); !confirmed) return confirmed;
  return require_cisco_connected(journal.service.id);
}

}  // namespace

Result<void> apply_together_routes(const std::filesystem::path& folder, settings::Journal& journal,
                                   const VpnHostMap& vpn_hosts, std::string_view amnezia_interface,
                                   const std::shared_ptr<std::atomic<bool>>& watch_cisco, const JointPorts& ports) {
  // Firewall and servers.
  std::set<std::string> gateways;
  // A set, so that an address shared by two VPN names is pinned and admitted once. An empty map
  // leaves it empty, and then only the tunnel's servers are pinned.
  for (const auto& [name, addresses] : vpn_hosts) gateways.insert(addresses.begin(), addresses.end());
  // False means that no pf table is touched below, while routes and hosts are still handled. It is
  // read once, so the whole switch follows one answer.
  Result<bool> tables_in_use = read_amnezia_pf_tables();
  if (!tables_in_use) return fail(tables_in_use.error());
  Result<network::AmneziaEndpoints> servers = network::read_amnezia_endpoint(amnezia_interface);
  if (!servers) return fail(servers.error());

  // Pins: the tunnel's servers, then the Cisco gateways, which AmneziaVPN's firewall must also let
  // through (even when their route was already right and kept).
  for (const std::string& server : *servers) {
    if (Result<void> pinned = pin_server_host_route(folder, journal, server); !pinned) {
      return fail(std::move(pinned.error()).context(fmt::format("Не удалось настроить маршрут к серверу Amnezia {}", server)));
    }
  }
  for (const std::string& gateway : gateways) {
    if (Result<void> pinned = pin_server_host_route(folder, journal, gateway); !pinned) return pinned;
    if (*tables_in_use) {
      if (Result<void> added = add_pf_table_entry(folder, journal, kAllowNetsAnchor, kAllowNetsTable, gateway); !added) {
        return added;
      }
    }
  }
  // Nothing is released yet: the corporate names have not been shown to go through Cisco, so the
  // released set stays empty until the second write.
  if (Result<void> hosts = write_hosts_and_flush(folder, journal, vpn_hosts, {}); !hosts) return hosts;

  // Cisco up.
  if (journal.preserve_cisco_on_failure) {
    // start_anyconnect would start a service it finds Disconnected. When the journal asks to
    // preserve the session, one that has dropped must therefore stop the switch here, before a new
    // connection is made.
    if (Result<void> connected = require_cisco_connected(journal.service.id); !connected) return connected;
  }
  if (Result<void> started = start_anyconnect(journal, amnezia_interface); !started) return started;
  // Raised after start_anyconnect has seen Connected, so the Disconnected and Connecting states of
  // a normal start come before it. It is not lowered here when a later step fails.
  watch_cisco->store(true);
  Result<std::string> status_text = network::nc_status(journal.service.id);
  if (!status_text) return fail(status_text.error());
  const std::optional<std::string_view> found = network::find_field_value(*status_text, "InterfaceName");
  if (!found) return fail("AnyConnect не сообщил интерфейс");
  const std::string cisco_interface(*found);
  // The checks below tell Cisco from the tunnel by interface name alone. With equal names, traffic
  // through the tunnel would pass for corporate traffic.
  if (cisco_interface == amnezia_interface) return fail("Интерфейсы двух VPN совпали");

  // Corporate DNS and resources.
  Result<std::vector<std::string>> dns_servers = network::read_cisco_dns_servers(journal.service.id);
  if (!dns_servers) return fail(dns_servers.error());
  for (const std::string& server : *dns_servers) {
    Result<network::RouteInfo> route = network::route_get(server);
    if (!route) return fail(route.error());
    // The route is checked before the server is admitted to the pf table. If the second of two
    // servers fails, the first one's entry is already made and stays in the journal for the caller
    // to roll back.
    if (route->interface != cisco_interface) {
      return fail(fmt::format("DNS {} не направлен через AnyConnect. Корпоративные маршруты не установлены", server));
    }
    if (*tables_in_use) {
      if (Result<void> added = add_pf_table_entry(folder, journal, kBlockDnsAnchor, kDnsAddressTable, server); !added) {
        return added;
      }
    }
  }
  if (Result<void> removed = remove_cisco_dns_override(folder, journal, *dns_servers); !removed) return removed;
  std::set<std::string> released;
  // A copy: the journal is rewritten (and may be re-read) by the hosts steps below.
  const std::vector<std::string> resources = journal.config.corporate_resources;
  for (const std::string& name : resources) {
    Result<std::vector<std::string>> addresses = resolve_corporate_name(name, *dns_servers);
    if (!addresses) return fail(addresses.error());
    // The addresses come straight from the corporate DNS servers, so this tests where the real
    // resource would be reached. A name that resolves but routes through the tunnel is refused.
    if (!routes_use_interface(*addresses, cisco_interface)) {
      return fail(fmt::format("Корпоративный ресурс {} не направлен через AnyConnect", name));
    }
    released.insert(name);
  }
  // Reached only when every resource has passed. One bad name returns earlier, and the hosts block
  // stays as the first write left it, with no name released.
  if (Result<void> hosts = write_hosts_and_flush(folder, journal, vpn_hosts, released); !hosts) return hosts;

  return check_nothing_moved(journal, amnezia_interface, *servers, ports);
}

// Polls the service and acts on the state it finds, sending at most one start. The two flags below
// tell a start that has not taken effect yet from a connection that was lost.
Result<void> start_anyconnect(const settings::Journal& journal, std::string_view amnezia_interface) {
  // Capped so that a journal's number can never overflow the clock.
  const MonotonicClock::time_point deadline =
      MonotonicClock::now() +
      std::chrono::seconds(std::min(journal.config.connection_timeout_seconds, config::kMaxConnectionTimeout));
  bool started = false;
  bool seen_connecting = false;
  for (;;) {
    if (Result<void> checked = control::check_operation(); !checked) return checked;
    // The tunnel is checked before Cisco's state on every turn, so a Connected service does not
    // count as success once the tunnel has gone or moved.
    Result<network::AmneziaDetection> detection = network::detect_amnezia_tunnel();
    if (!detection) return fail(detection.error());
    if (detection->tunnel.interface != amnezia_interface) return fail("Соединение Amnezia прервано во время подключения");
    Result<std::string> text = network::nc_status(journal.service.id);
    if (!text) return fail(text.error());
    Result<CiscoStatus> status = network::parse_nc_status(*text);
    if (!status) return fail(status.error());

    switch (*status) {
      case CiscoStatus::Connected:
        return {};
      case CiscoStatus::Disconnected:
        // Disconnected right after a start may only mean that the request has not taken effect, so
        // the loop waits. After a Connecting state it means the attempt was dropped, and no second
        // start is sent.
        if (started) {
          if (seen_connecting) return fail("AnyConnect отключился во время подключения");
          break;
        }
        open_cisco_client(journal.uid);
        if (Result<std::string> start =
                run_in_user_session(journal.uid, tools::kScutil, {"--nc", "start", journal.service.id});
            !start) {
          return fail(std::move(start.error())
                          .context("AnyConnect ожидает входа или не смог начать подключение. Откройте клиент, "
                                   "проверьте профиль и повторите режим"));
        }
        started = true;
        break;
      case CiscoStatus::Connecting:
        // Somebody else's connection attempt is joined, not restarted. Setting `started` keeps the
        // window from being opened again on the next read and turns a later Disconnected into a
        // failure.
        if (!started) open_cisco_client(journal.uid);
        seen_connecting = true;
        started = true;
        break;
      case CiscoStatus::Reasserting:
        // The flags stay as they were, so a Disconnected read after this still leads to a start if
        // none was sent.
        break;
      case CiscoStatus::Disconnecting:
        return fail("Cisco ещё отключается. Дождитесь завершения отключения в клиенте и повторите режим");
    }
    // Checked after the state, so the service is read at least once even with a zero limit, and a
    // connection seen at the deadline still succeeds.
    if (MonotonicClock::now() >= deadline) {
      return fail(
          "AnyConnect ожидает входа или не смог подключиться. Откройте его окно, завершите авторизацию и повторите "
          "режим");
    }
    if (Result<void> paused = control::sleep_cancellable(kStartPoll); !paused) return paused;
  }
}

}  // namespace brivel::transaction
