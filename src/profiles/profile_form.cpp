/*
 * Checks a profile from the settings page in two stages and stops at the first fault. The type
 * checks look at raw JSON and turn a wrong type into a sentence with the field's name;
 * normalize_profile_form then works on the typed record, trimming texts, cleaning both host lists
 * and checking ranges. Field names such as "hosts.2" carry a row counted from 0, while the
 * sentences count from 1. The normalised settings are built in a copy and stored only after
 * config::validate_config accepts them.
 */
#include "profiles/profile_form.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "config/config.h"
#include "core/dns_name.h"
#include "core/text.h"
#include "profiles/resource_address.h"

namespace brivel::profiles {
namespace {

// Counted in bytes after trimming, not in letters: a Cyrillic letter takes two bytes in UTF-8, so
// 100 of them reach the limit.
constexpr std::size_t kMaxServiceBytes = 200;
constexpr std::size_t kMaxResolverBytes = 15;

constexpr std::string_view kTimeoutMessage = "Время ожидания подключения: введите целое число от 30 до 300 секунд.";

// Quotes the profile's name as it stands at the call, so normalize_profile_form trims the name
// before its first check.
settings::CommandError field_error(const NamedProfile& profile, std::string field, std::string_view message) {
  return settings::CommandError{fmt::format("Профиль «{}»: {}", profile.name, message), std::move(field)};
}

// A missing value or one that is not an array gives false; an empty array gives true.
bool all_strings(const json::Value* value) {
  const json::Array* items = value ? value->as_array() : nullptr;
  if (!items) return false;
  for (const json::Value& item : *items) {
    if (!item.is_string()) return false;
  }
  return true;
}

}  // namespace

std::optional<settings::CommandError> profile_type_error(const json::Value& item) {
  const json::Value* name = item.find("name");
  const json::Value* config = item.find("config");
  if (!item.is_object() || !name || !name->is_string() || !config || !config->is_object()) {
    return settings::CommandError{std::string(kMalformedListMessage), std::nullopt};
  }
  // Exists only to hand field_error the name; its settings stay empty.
  const NamedProfile named{*name->as_string(), {}, {}};
  const json::Value* service = config->find("vpn_service");
  // A missing or null service is accepted; the other config fields below must be present.
  if (service && !service->is_null() && !service->is_string()) {
    return field_error(named, "service", "Введите имя или UUID подключения Cisco либо выберите автоматический выбор.");
  }
  // all_strings does not tell which element was wrong, so the error points at row 0 even when a
  // later row is at fault.
  if (!all_strings(config->find("vpn_hosts"))) {
    return field_error(named, "hosts.0", "Серверы входа: введите по одному доменному имени в строке.");
  }
  if (!all_strings(config->find("corporate_resources"))) {
    return field_error(named, "resources.0", "Дополнительные рабочие домены: введите по одному имени в строке.");
  }
  const json::Value* resolver = config->find("dns_resolver");
  if (!resolver || !resolver->is_string()) {
    return field_error(named, "dns",
                       fmt::format("DNS для поиска VPN-серверов: введите IPv4-адрес, например {}.",
                                   config::kPublicResolverAddress));
  }
  const json::Value* timeout = config->find("connection_timeout_seconds");
  // Only the type is settled here: 5 passes this check and is refused later by the range check in
  // normalize_profile_form.
  if (!timeout || !timeout->as_u64()) return field_error(named, "timeout", kTimeoutMessage);
  // Unlike the two host lists, the checks may be missing altogether.
  if (const json::Value* checks = item.find("resource_checks"); checks && !all_strings(checks)) {
    return field_error(named, "checks.0", "Проверка доступности: введите по одному адресу в строке.");
  }
  return std::nullopt;
}

std::optional<settings::CommandError> profile_list_type_error(const json::Value& list) {
  const json::Value* items = list.find("items");
  if (!items || !items->as_array()) return settings::CommandError{std::string(kMalformedListMessage), std::nullopt};
  for (const json::Value& item : *items->as_array()) {
    if (auto error = profile_type_error(item)) return error;
  }
  return std::nullopt;
}

std::expected<std::vector<std::string>, HostListProblem> normalize_host_list(const std::vector<std::string>& rows,
                                                                            HostList list) {
  bool servers = list == HostList::VpnServers;
  // Rows are counted before repeats are dropped, so a list over the limit fails even if it holds
  // one name many times. The fault belongs to no single row and is reported at row 0.
  if (rows.size() > config::kMaxProfileHosts) {
    return std::unexpected(HostListProblem{
        0, servers ? "Можно добавить не более 32 VPN-серверов." : "Можно добавить не более 32 рабочих ресурсов."});
  }
  std::vector<std::string> kept;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    std::string host = text::ascii_lower(text::trim(rows[i]));
    // An empty row is an error, not skipped: {"a.corp.lan", ""} fails with row 1, shown to the
    // user as number 2.
    if (!is_dns_name(host)) {
      return std::unexpected(HostListProblem{
          i, fmt::format("{} {}: введите доменное имя без https://, пути и пробелов{}.", servers ? "Сервер" : "Ресурс",
                         i + 1, servers ? "" : " или удалите пустую строку")});
    }
    // Compared after trimming and lower-casing, so names that differ only in case or outer spaces
    // count as repeats. The search is linear, which the row limit keeps short.
    if (std::find(kept.begin(), kept.end(), host) == kept.end()) kept.push_back(std::move(host));
  }
  return kept;
}

std::expected<void, settings::CommandError> normalize_profile_form(NamedProfile& profile) {
  profile.name = std::string(text::trim(profile.name));
  // All changes below go to this copy; an early return leaves profile.config as it came.
  config::Config normalized = profile.config;

  if (normalized.vpn_service) {
    std::string service(text::trim(*normalized.vpn_service));
    // A service that is present but blank is an error; automatic choice is expressed by an absent
    // value.
    if (service.empty() || service.size() > kMaxServiceBytes || config::has_control_character(service)) {
      return std::unexpected(field_error(
          profile, "service", "Введите имя или UUID подключения Cisco либо выберите автоматический выбор."));
    }
    normalized.vpn_service = std::move(service);
  }

  // Reads the rows from the untouched profile, so the reported row matches the page's numbering.
  auto hosts = normalize_host_list(profile.config.vpn_hosts, HostList::VpnServers);
  if (!hosts) return std::unexpected(field_error(profile, fmt::format("hosts.{}", hosts.error().row), hosts.error().message));
  normalized.vpn_hosts = std::move(*hosts);

  auto resources = normalize_host_list(profile.config.corporate_resources, HostList::CorporateResources);
  if (!resources) {
    return std::unexpected(
        field_error(profile, fmt::format("resources.{}", resources.error().row), resources.error().message));
  }
  normalized.corporate_resources = std::move(*resources);

  normalized.dns_resolver = std::string(text::trim(normalized.dns_resolver));
  // Both conditions see the trimmed text, so outer spaces do not count towards the 15 bytes.
  if (normalized.dns_resolver.size() > kMaxResolverBytes || !text::parse_ipv4(normalized.dns_resolver)) {
    return std::unexpected(field_error(
        profile, "dns",
        fmt::format("DNS для поиска VPN-серверов: введите IPv4-адрес, например {}.",
                    config::kPublicResolverAddress)));
  }

  if (normalized.connection_timeout_seconds < config::kMinConnectionTimeout ||
      normalized.connection_timeout_seconds > config::kMaxConnectionTimeout) {
    return std::unexpected(
        field_error(profile, "timeout", std::string(kTimeoutMessage)));
  }

  // Row by row, so that the page can point at the line at fault.
  if (profile.resource_checks.size() > kMaxResourceChecks) {
    return std::unexpected(field_error(profile, "checks.0", "Для проверки доступности можно указать до 8 адресов"));
  }
  // Declared outside the loop because the same set is handed to the parser for each row in turn.
  std::set<std::string> seen;
  for (std::size_t i = 0; i < profile.resource_checks.size(); ++i) {
    // Rows are only checked here: the parsed address is dropped and resource_checks keeps its
    // original texts.
    if (Result<ResourceAddress> check = parse_resource_address(profile.resource_checks[i], seen); !check) {
      return std::unexpected(field_error(profile, fmt::format("checks.{}", i), check.error().display()));
    }
  }

  // This last check covers the config as a whole, so its error carries no field.
  if (Result<void> valid = config::validate_config(normalized); !valid) {
    return std::unexpected(settings::CommandError{
        fmt::format("Профиль «{}»: {}", profile.name, valid.error().display()), std::nullopt});
  }
  profile.config = std::move(normalized);
  return {};
}

}  // namespace brivel::profiles
