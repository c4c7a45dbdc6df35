#pragma once
// Config: the settings of one connection profile (which Cisco connection, its VPN servers, the
// corporate resources, the public DNS server and the connection time-out), its JSON forms and its
// two validations. Plain value; copies are deep.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json_record.h"

namespace brivel::config {

// The public DNS resolver asked outside the tunnels: the default `dns_resolver` of a first profile
// and the example in the form's message. One setting shared with the network probes.
inline constexpr std::string_view kPublicResolverAddress = "1.1.1.1";

inline constexpr std::size_t kMaxProfileHosts = 32;
inline constexpr std::uint64_t kMinConnectionTimeout = 30;
inline constexpr std::uint64_t kMaxConnectionTimeout = 300;
inline constexpr std::uint64_t kDefaultConnectionTimeout = 180;

struct Config {
  std::optional<std::string> vpn_service;  // absent: the connection is chosen automatically
  std::vector<std::string> vpn_hosts;
  std::vector<std::string> corporate_resources;
  std::string dns_resolver;
  std::uint64_t connection_timeout_seconds = kDefaultConnectionTimeout;

  bool operator==(const Config&) const = default;
};

// The JSON binding: keys in this order; undeclared keys are refused.
inline const auto& json_record(const Config*) {
  using namespace json;
  static const auto layout = record<Config>("Config", Unknown::Reject,
                                          field("vpn_service", &Config::vpn_service),
                                          field("vpn_hosts", &Config::vpn_hosts),
                                          field("corporate_resources", &Config::corporate_resources),
                                          field("dns_resolver", &Config::dns_resolver),
                                          field("connection_timeout_seconds", &Config::connection_timeout_seconds));
  return layout;
}

// No service, no hosts, the public resolver, 180 s. Passes validate_config only.
Config default_config();

// Readers of the JSON forms. They check the shape only; run validate_config afterwards.
Result<Config> parse_config(std::string_view bytes);
Result<Config> parse_config_json(std::string_view text);
Result<Config> parse_config_value(const json::Value& value);

// Appends the pretty form; `level` is the nesting level the object stands at.
void serialize_config_pretty(const Config& config, std::string& out, int level = 0);
void serialize_config_compact(const Config& config, std::string& out);
std::string config_to_pretty(const Config& config);

// The limits of a saved profile; the first failing check gives its message.
Result<void> validate_config(const Config& config);
// validate_config, and a profile one can switch on with needs a VPN server.
Result<void> validate_config_for_switch(const Config& config);

// "U+0000 to U+001F or U+007F to U+009F" in UTF-8 text.
bool has_control_character(std::string_view text);

}  // namespace brivel::config
