/*
 * Turns a profile's settings into JSON and back, and checks their limits. Reading and checking are
 * separate steps: the readers accept any text of the right shape, so a Config just read may still
 * break a limit until validate_config has passed it. The checks stop at the first failure, which
 * makes their order part of the behaviour.
 */
#include "config/config.h"

#include <algorithm>

#include "core/dns_name.h"
#include "core/text.h"

namespace brivel::config {
namespace {

constexpr std::size_t kMaxServiceBytes = 200;
constexpr std::size_t kMaxResolverBytes = 15;

bool all_dns_names(const std::vector<std::string>& names) {
  return std::all_of(names.begin(), names.end(), [](const std::string& name) { return is_dns_name(name); });
}

}  // namespace

Result<Config> parse_config(std::string_view bytes) { return json::read_record<Config>(bytes); }

Result<Config> parse_config_json(std::string_view text) { return json::read_record<Config>(text); }

Result<Config> parse_config_value(const json::Value& value) { return json::read_record_value<Config>(value); }

void serialize_config_pretty(const Config& config, std::string& out, int level) {
  json::Writer writer(out, json::Style::Pretty, level);
  json::write(writer, config);
}

void serialize_config_compact(const Config& config, std::string& out) {
  json::Writer writer(out, json::Style::Compact);
  json::write(writer, config);
}

std::string config_to_pretty(const Config& config) { return json::write_record_pretty(config); }

Config default_config() {
  Config config;
  config.dns_resolver = std::string(kPublicResolverAddress);
  return config;
}

// Works on bytes. 80 to 9F count only straight after C2, since they also end ordinary letters:
// U+0085 is C2 85 and is found, the Cyrillic U+0410 is D0 90 and is not. The bound on i + 1 stops
// a final C2 from reading past the end.
bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) return true;
    // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
    if (byte == 0xC2 && i + 1 < text.size()) {
      auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

Result<void> validate_config(const Config& config) {
  // Each list has its own limit, so 32 servers together with 32 resources pass.
  if (config.vpn_hosts.size() > kMaxProfileHosts || config.corporate_resources.size() > kMaxProfileHosts) {
    return fail("В профиле должно быть не более 32 имён VPN-серверов и рабочих ресурсов");
  }
  if (!all_dns_names(config.vpn_hosts) || !all_dns_names(config.corporate_resources)) {
    return fail("Имена серверов должны быть DNS-именами без URL и пробелов");
  }
  if (config.dns_resolver.size() > kMaxResolverBytes || !text::parse_ipv4(config.dns_resolver)) {
    return fail("dns_resolver должен быть IPv4-адресом");
  }
  if (config.connection_timeout_seconds < kMinConnectionTimeout ||
      config.connection_timeout_seconds > kMaxConnectionTimeout) {
    return fail("Таймаут подключения должен быть от 30 до 300 секунд");
  }
  // An absent name is valid, a present but empty one is not. The limit counts bytes, so 100
  // two-byte letters fill it.
  if (config.vpn_service &&
      (config.vpn_service->empty() || config.vpn_service->size() > kMaxServiceBytes ||
       has_control_character(*config.vpn_service))) {
    return fail("Некорректное имя подключения");
  }
  return {};
}

Result<void> validate_config_for_switch(const Config& config) {
  if (Result<void> valid = validate_config(config); !valid) return valid;
  if (config.vpn_hosts.empty()) return fail("Настройте профиль: добавьте VPN-сервер подключения Cisco");
  return {};
}

}  // namespace brivel::config
