#pragma once
// The engine's whole configuration, built from one pass's routing rules and a few network facts.
// Pure: it reads nothing, runs nothing and cannot fail, so equal inputs give equal values and the
// supervisor can compare a new value with the running one. Any thread.
#include <optional>
#include <string>
#include <string_view>

#include "core/json_value.h"
#include "domain_routing/corporate_dns.h"
#include "domain_routing/routing_rules.h"

namespace brivel::domain_routing::engine {

// The engine's address plan and listeners.
inline constexpr std::string_view kFakeIpRange = "198.19.0.0/17";
inline constexpr std::string_view kTunInterface = "utun89";
inline constexpr std::string_view kTunAddress = "198.18.0.1/30";
inline constexpr unsigned kTunMtu = 1400;
inline constexpr std::string_view kListenAddress = "127.0.0.1";
inline constexpr unsigned kDnsPort = 15455;
inline constexpr unsigned kHealthDnsPort = 15454;
inline constexpr unsigned kFakeAnswerTtl = 30;
inline constexpr std::string_view kPreviewCachePath = "/tmp/brivel-preview-fakeip.db";

// `physical_interface`: the default gateway's interface; `resolver`: the active profile's
// dns_resolver; of `corporate_dns` only the interface and the first server are used. Every object
// of the value keeps its keys in ascending byte order, so any writer writes them so.
json::Value build_engine_config(const RoutingRules& rules, std::string_view physical_interface,
                                std::string_view resolver, const std::optional<CorporateDns>& corporate_dns,
                                std::string_view cache_path);

// The text of "engine.json": pretty, two spaces, keys sorted by bytes, no trailing line feed.
std::string write_engine_config(const json::Value& config);

}  // namespace brivel::domain_routing::engine
