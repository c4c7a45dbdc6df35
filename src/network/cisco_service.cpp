/*
 * Runs scutil and reads its text, along with the system's dynamic store, to answer questions about
 * one VPN service. The service list is parsed and narrowed by the profile to at most one entry,
 * whose id the status, server and DNS queries then take. The session reader combines the status
 * and DNS queries and gives an empty result when the service is not connected or its time or
 * interface is missing. Nothing is kept between calls, so two queries in a row may see different
 * moments.
 */
#include "network/cisco_service.h"

#include <algorithm>

#include <fmt/core.h>

#include "control/tool_runner.h"
#include "network/dynamic_store.h"
#include "network/ipv4.h"
#include "network/text_lines.h"
#include "platform/tools.h"

namespace brivel::network {
namespace {

// A UUID in text form: 32 hexadecimal digits and four hyphens.
constexpr std::size_t kServiceIdBytes = 36;
constexpr std::size_t kMaxServerIpv4Bytes = 15;

// Checks length and characters only, not where the hyphens stand. Both letter cases pass.
bool is_service_id(std::string_view word) {
  return word.size() == kServiceIdBytes && std::all_of(word.begin(), word.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f') || c == '-';
         });
}

Result<std::string> run_scutil(std::vector<std::string> args) { return control::run_tool_text(tools::kScutil, args); }

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  // The size test must come first: std::equal reads as many characters from b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace

// A line is kept only with the service type, an id-shaped word and an opening quote; other lines
// are skipped without an error. Names and ids are copied, so the result does not depend on the
// lifetime of the output.
std::vector<settings::Service> parse_nc_list(std::string_view output) {
  std::vector<settings::Service> services;
  for (std::string_view line : text_lines(output)) {
    if (line.find("(com.cisco.anyconnect)") == std::string_view::npos) continue;
    std::vector<std::string_view> words = split_words(line);
    auto id = std::find_if(words.begin(), words.end(), is_service_id);
    if (id == words.end()) continue;
    std::size_t open = line.find('"');
    if (open == std::string_view::npos) continue;
    std::string_view rest = line.substr(open + 1);
    // The name runs to the next quote. With no closing quote, find gives npos and substr takes the
    // rest of the line.
    services.push_back(settings::Service{std::string(*id), std::string(rest.substr(0, rest.find('"')))});
  }
  return services;
}

Result<std::optional<settings::Service>> find_cisco_service(const config::Config& profile) {
  Result<std::string> output = run_scutil({"--nc", "list"});
  if (!output) return fail(output.error());
  std::vector<settings::Service> kept = parse_nc_list(*output);
  if (profile.vpn_service) {
    // Name and id are compared exactly, so a UUID typed in lower case does not match one listed in
    // upper case.
    std::erase_if(kept, [&](const settings::Service& service) {
      return service.name != *profile.vpn_service && service.id != *profile.vpn_service;
    });
  }
  // Also reached when the profile names a service but several share that name; only the id tells
  // them apart.
  if (kept.size() > 1) {
    return fail(fmt::format("Найдено подходящих подключений Cisco: {}. Выберите одно в настройках профиля", kept.size()));
  }
  if (kept.size() == 1) return std::optional<settings::Service>(std::move(kept.front()));
  if (profile.vpn_service) {
    return fail("Подключение Cisco из профиля не найдено. Проверьте его имя или UUID в настройках");
  }
  return std::optional<settings::Service>();
}

Result<std::string> nc_status(std::string_view service_id) {
  return run_scutil({"--nc", "status", std::string(service_id)});
}

// The first line decides, trimmed and compared with case. Empty output leaves an empty word, which
// matches no state and ends in the error.
Result<CiscoStatus> parse_nc_status(std::string_view text) {
  std::vector<std::string_view> lines = text_lines(text);
  std::string_view first = lines.empty() ? std::string_view() : trim_white(lines.front());
  if (first == "Connected") return CiscoStatus::Connected;
  if (first == "Disconnected") return CiscoStatus::Disconnected;
  if (first == "Reasserting") return CiscoStatus::Reasserting;
  if (first == "Disconnecting") return CiscoStatus::Disconnecting;
  if (first == "Connecting") {
    // The network extension reports a reconnect of a live session as connecting with status 4.
    return find_field_value(text, "NEStatus") == "4" ? CiscoStatus::Reasserting : CiscoStatus::Connecting;
  }
  return fail("Не удалось определить состояние AnyConnect. Откройте клиент Cisco, проверьте профиль и повторите режим");
}

std::string_view remote_address_host(std::string_view remote_address) {
  while (remote_address.starts_with("https://")) remote_address.remove_prefix(8);
  return remote_address.substr(0, remote_address.find_first_of(":/"));
}

Result<void> check_cisco_server_listed(const std::vector<std::string>& vpn_hosts, std::string_view service_id) {
  Result<std::string> shown = run_scutil({"--nc", "show", std::string(service_id)});
  if (!shown) return fail(shown.error());
  std::optional<std::string_view> remote = find_field_value(*shown, "RemoteAddress");
  if (!remote) return fail("Не найден адрес сервера в профиле AnyConnect");
  // The host points into the text held by shown, so shown has to stay alive until the message is
  // built.
  std::string_view host = remote_address_host(*remote);
  if (std::none_of(vpn_hosts.begin(), vpn_hosts.end(), [&](const std::string& listed) { return equal_ignoring_ascii_case(listed, host); })) {
    return fail(fmt::format("Сервер подключения {} отсутствует в vpn_hosts. Настройте профиль для своей организации", host));
  }
  return {};
}

Result<std::vector<std::string>> read_cisco_dns_servers(std::string_view service_id) {
  Result<std::optional<plist::Value>> value = copy_store_value(fmt::format("State:/Network/Service/{}/DNS", service_id));
  if (!value) return fail(value.error());
  std::vector<std::string> servers = string_array_field(*value, "ServerAddresses");
  bool all_ipv4 = std::all_of(servers.begin(), servers.end(), [](const std::string& server) {
    return server.size() <= kMaxServerIpv4Bytes && parse_ipv4(server).has_value();
  });
  // The empty test is needed as well, because all_of is true for an empty list. One address that
  // is not IPv4 rejects the whole list, not just that entry.
  if (servers.empty() || !all_ipv4) return fail("AnyConnect ещё не передал IPv4 DNS-серверы");
  return servers;
}

// State, time and interface come from a single status text and so describe the same moment; the
// DNS servers are read afterwards.
std::optional<CiscoSession> read_cisco_session(const settings::Service& service) {
  Result<std::string> text = nc_status(service.id);
  if (!text) return std::nullopt;
  Result<CiscoStatus> status = parse_nc_status(*text);
  if (!status || *status != CiscoStatus::Connected) return std::nullopt;
  std::optional<std::string_view> connect_time = find_field_value(*text, "ConnectTime");
  if (!connect_time) return std::nullopt;
  std::optional<std::string_view> interface = find_field_value(*text, "InterfaceName");
  if (!interface) return std::nullopt;
  Result<std::vector<std::string>> servers = read_cisco_dns_servers(service.id);
  // Failed DNS reads leave the list empty and do not discard the session, since a connection can
  // be up before its servers are stored.
  return CiscoSession{service.id, std::string(*connect_time), std::string(*interface),
                      servers ? std::move(*servers) : std::vector<std::string>{}, false};
}

}  // namespace brivel::network
