#pragma once
// The stand-in engine's reading of an engine configuration: the checks its "check" command makes and
// the parts its "run" command serves (listeners, DNS servers and rules, the TUN interface and its
// routes). It imitates one engine release (kImitatedRelease) and knows the keys that release's
// documentation has, each from the release that brought it; any other key, at any level, is refused
// as the real engine's strict decoding refuses it. Plain values; any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json_value.h"

namespace brivel::sim::engine {

struct Release {
  int major = 0;
  int minor = 0;
  int patch = 0;

  auto operator<=>(const Release&) const = default;
};
// The release the stand-in imitates: the first whose documentation has every key the product writes.
inline constexpr Release kImitatedRelease{1, 14, 0};
// "1.13.2"; none for anything else.
std::optional<Release> parse_release(std::string_view text);
std::string release_text(Release release);

struct Listener {  // a "direct" inbound on 127.0.0.1
  std::string tag;
  std::uint16_t port = 0;
};

struct DnsServer {
  std::string tag;
  std::string type;                  // "fakeip", "udp"
  std::string address;               // udp: the "server" it would ask (it is never contacted)
  std::string bind_interface;        // udp: the interface its queries would leave by; empty: the system's routes
  std::uint32_t fake_base = 0;       // fakeip: the range's network address (host order)
  int fake_length = 0;               // fakeip: the range's prefix length
};

struct DnsRule {
  json::Value match;                 // the rule object; matching reads its match keys only
  std::string action;                // "route", "predefined", "reject"
  std::string server;                // route: the server's tag
  std::uint8_t rcode = 0;            // predefined
  std::optional<std::uint32_t> rewrite_ttl;
};

struct Outbound {
  std::string tag;
  std::string bind_interface;        // empty: the system's routes
  std::string resolver;              // the DNS server tag of its "domain_resolver"; empty when none
};

struct RouteRule {
  json::Value match;                 // matching reads its match keys only
  std::string action;                // "route", "reject", "hijack-dns"
  std::string outbound;              // route: the outbound's tag
};

struct StandInConfig {
  std::vector<Listener> listeners;
  std::vector<DnsServer> servers;
  std::vector<DnsRule> rules;
  std::vector<Outbound> outbounds;
  std::vector<RouteRule> route_rules;
  std::string final_server;
  std::string strategy;              // dns.strategy: "ipv4_only" empties AAAA answers before any server
  std::string tun_interface;         // empty without a "tun" inbound
  std::string tun_address;           // "198.18.0.1" (without its prefix length)
  std::vector<std::string> tun_routes;  // route_address entries: "198.19.0.0/17", "9.9.9.9/32"

  const DnsServer* server(std::string_view tag) const;
  const Outbound* outbound(std::string_view tag) const;
};

// Parses and checks the configuration text. The error says what is wrong where ("dns.rules[2].server:
// unknown server tag \"x\"").
Result<StandInConfig> load_stand_in_config(std::string_view text, Release release = kImitatedRelease);

// The query a rule is matched against; a connection from the TUN is matched as a query of the TUN's
// inbound for its name (restored from its fake address) or its address.
struct DnsQuery {
  std::string inbound;  // the listener's tag
  std::string name;     // lower case, no trailing dot
  std::uint16_t qtype = 0;
  std::optional<std::uint32_t> address;  // a connection's destination address (host order)
};

// Whether the rule's match keys (inbound, query_type, domain, domain_suffix, ip_cidr, logical and/or,
// invert) accept the query. An ip_cidr item needs the query's address.
bool rule_matches(const json::Value& rule, const DnsQuery& query);

// The route rule the engine applies to a connection that entered through the TUN: the first one that
// matches; none when no rule does (the engine then uses its first outbound).
const RouteRule* route_connection(const StandInConfig& config, const DnsQuery& connection);

// The query type number of a name the configuration may use ("A", "AAAA", "HTTPS", ...).
std::optional<std::uint16_t> query_type_number(std::string_view name);
// The RCODE of a name ("NOERROR", "REFUSED", ...).
std::optional<std::uint8_t> rcode_number(std::string_view name);

}  // namespace brivel::sim::engine
