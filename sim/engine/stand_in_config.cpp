/*
 * Turns configuration text into a StandInConfig, or into an error that names the place, and later
 * decides which rules accept a query. The loader checks keys against tables and fills one config
 * in a fixed order: servers come before the DNS rules, final server and outbounds that name them,
 * and outbounds before the route rules that name those. The first failure ends the load, so no
 * partial config is returned. Matching walks the stored JSON rules without checking them again, so
 * it relies on check_match having accepted them.
 */
#include "sim/engine/stand_in_config.h"

#include <algorithm>
#include <charconv>
#include <initializer_list>
#include <set>
#include <span>

#include <fmt/core.h>

#include "core/json_reader.h"
#include "sim/routes.h"

namespace brivel::sim::engine {
namespace {

using json::Value;

// Every key the stand-in knows, by the object it sits in, with the release whose documentation first
// has it (engine-facts: "no note" keys predate the notes, given as 1.0.0). Decoding is strict at every
// level, so a key missing here, or newer than the release run, is an unknown field.
struct Key {
  const char* name;
  Release since;
};
// Any release from 1.0.0 up passes a key marked with this.
constexpr Release kNoNote{1, 0, 0};
constexpr Key kTopLevel[] = {{"dns", kNoNote}, {"experimental", kNoNote}, {"inbounds", kNoNote},
                             {"log", kNoNote}, {"outbounds", kNoNote}, {"route", kNoNote}};
// Log settings are checked by key name alone; their values are not read.
constexpr Key kLogKeys[] = {{"level", kNoNote}, {"timestamp", kNoNote}, {"disabled", kNoNote}, {"output", kNoNote}};
constexpr Key kDnsKeys[] = {{"servers", kNoNote}, {"rules", kNoNote},         {"final", kNoNote},
                            {"strategy", kNoNote}, {"independent_cache", kNoNote}, {"timeout", {1, 14, 0}}};
// The two server tables are kept apart so that a key of one type is unknown on the other:
// "inet4_range" on a udp server is refused, and so is "server_port" on a fakeip one. "type" dates
// from 1.12.0 and read_servers demands it, so no server entry loads for an older release.
constexpr Key kFakeIpServerKeys[] = {
    {"type", {1, 12, 0}}, {"tag", {1, 12, 0}}, {"inet4_range", {1, 12, 0}}, {"inet6_range", {1, 12, 0}}};
constexpr Key kUdpServerKeys[] = {{"type", {1, 12, 0}},        {"tag", {1, 12, 0}},
                                  {"server", {1, 12, 0}},      {"server_port", {1, 12, 0}},
                                  {"bind_interface", {1, 12, 0}}};
// Shared by plain and logical rules, at the top and nested. The table only says that a key exists;
// check_match decides which of them may stand together, such as "mode" and "rules" with type
// "logical".
constexpr Key kMatchKeys[] = {{"domain", kNoNote}, {"domain_suffix", kNoNote}, {"inbound", kNoNote},
                              {"invert", kNoNote}, {"ip_cidr", kNoNote},       {"mode", kNoNote},
                              {"query_type", kNoNote}, {"rules", {1, 8, 0}},   {"type", kNoNote}};
// These are joined to kMatchKeys for DNS rules, while route rules get kRouteActionKeys instead. A
// "rewrite_ttl" in a route rule is therefore an unknown field.
constexpr Key kDnsActionKeys[] = {{"action", {1, 11, 0}},      {"server", {1, 11, 0}}, {"disable_cache", {1, 11, 0}},
                                  {"rewrite_ttl", {1, 11, 0}}, {"rcode", {1, 12, 0}},  {"timeout", {1, 14, 0}}};
constexpr Key kRouteActionKeys[] = {{"action", {1, 11, 0}}, {"outbound", {1, 11, 0}}};
constexpr Key kDirectInboundKeys[] = {{"type", kNoNote}, {"tag", kNoNote}, {"listen", kNoNote}, {"listen_port", kNoNote}};
// Keys here can differ in age within one object: an inbound with "dns_mode" is refused for 1.13.2,
// while the same inbound without it passes.
constexpr Key kTunInboundKeys[] = {{"type", kNoNote},          {"tag", kNoNote},           {"interface_name", kNoNote},
                                   {"mtu", kNoNote},           {"address", {1, 10, 0}},    {"auto_route", kNoNote},
                                   {"route_address", {1, 10, 0}}, {"strict_route", kNoNote}, {"dns_mode", {1, 14, 0}}};
constexpr Key kDirectOutboundKeys[] = {
    {"type", kNoNote}, {"tag", kNoNote}, {"bind_interface", kNoNote}, {"domain_resolver", {1, 12, 0}}};
constexpr Key kResolverKeys[] = {{"server", {1, 12, 0}}, {"strategy", {1, 12, 0}}};
constexpr Key kRouteKeys[] = {{"rules", kNoNote},
                              {"default_domain_resolver", {1, 12, 0}},
                              {"auto_detect_interface", kNoNote},
                              {"default_interface", kNoNote},
                              {"final", kNoNote}};
constexpr Key kExperimentalKeys[] = {{"cache_file", {1, 8, 0}}};
// As with the log, only the key names matter here: cache settings are accepted and have no effect
// on the resulting config.
constexpr Key kCacheFileKeys[] = {{"enabled", {1, 8, 0}}, {"path", {1, 8, 0}}, {"store_fakeip", {1, 8, 0}}};

// Gives null both for a name not in the table and for one that is too new. With "timeout" since
// 1.14.0, release 1.13.2 is less and gets null, while 1.14.0 itself is not less and gets the
// entry.
const Key* known(std::span<const Key> keys, std::string_view name, Release release) {
  auto found = std::find_if(keys.begin(), keys.end(), [&](const Key& k) { return name == k.name; });
  return found != keys.end() && !(release < found->since) ? &*found : nullptr;
}

// The place comes first, then the complaint, which gives texts such as "dns.final: unknown server
// tag". Callers build the place as they descend, with array indexes counted from 0.
std::unexpected<Error> refuse(std::string_view where, std::string_view what) {
  return fail(fmt::format("{}: {}", where, what));
}

// An absent key and a value that is not a string both give null, so one test covers both. The
// pointer leads into the JSON object and must not outlive it.
const std::string* text_at(const Value& object, std::string_view key) {
  const Value* found = object.find(key);
  return found == nullptr ? nullptr : found->as_string();
}

// An absent key gives an empty list, not an error. A caller that must tell absent from empty has
// to look the key up itself. One item that is not a string fails the whole list.
Result<std::vector<std::string>> texts_at(const Value& object, std::string_view key, const std::string& where) {
  std::vector<std::string> texts;
  const Value* found = object.find(key);
  if (found == nullptr) return texts;
  const json::Array* array = found->as_array();
  if (array == nullptr) return refuse(where + "." + std::string(key), "expected an array of strings");
  for (const Value& item : *array) {
    if (item.as_string() == nullptr) return refuse(where + "." + std::string(key), "expected an array of strings");
    texts.push_back(*item.as_string());
  }
  return texts;
}

// Every key of the object is known to the release, in one of the tables; an object expected and
// absent is fine.
Result<void> check_keys(const Value* object, const std::string& where, Release release,
                        std::initializer_list<std::span<const Key>> tables) {
  // Null passes so that optional sections can be handed over straight from find(). A caller for
  // which the section is required must test for it separately, as the loader does for "dns".
  if (object == nullptr) return {};
  if (!object->is_object()) return refuse(where, "expected an object");
  for (const json::Member& member : *object->as_object()) {
    // The tables act as one set: a key is good when any of them has it for this release. The first
    // key found in none of them ends the check.
    const bool found = std::any_of(tables.begin(), tables.end(), [&](std::span<const Key> keys) {
      return known(keys, member.key, release) != nullptr;
    });
    if (!found) return refuse(where, fmt::format("json: unknown field \"{}\"", member.key));
  }
  return {};
}

// The match part of a DNS or route rule, and of every rule nested in a logical one.
Result<void> check_match(const Value& rule, const std::string& where, bool dns, Release release) {
  if (!rule.is_object()) return refuse(where, "expected an object");
  // Nested rules are checked against the same two tables, so this step alone would let an "action"
  // through inside a logical rule; the loop at the end refuses it.
  if (Result<void> keys = check_keys(&rule, where, release, {kMatchKeys, dns ? std::span<const Key>(kDnsActionKeys)
                                                                             : std::span<const Key>(kRouteActionKeys)});
      !keys) {
    return keys;
  }
  // Only the shape is checked here: each key, when present, must hold an array of strings, so a
  // single bare string is refused.
  for (const char* key : {"inbound", "domain", "domain_suffix", "ip_cidr"}) {
    if (Result<std::vector<std::string>> texts = texts_at(rule, key, where); !texts) return fail(texts.error());
  }
  Result<std::vector<std::string>> types = texts_at(rule, "query_type", where);
  if (!types) return fail(types.error());
  // Names are resolved now so that a misspelt type stops the load. The matcher would otherwise
  // compare it with no number and silently never match.
  for (const std::string& type : *types) {
    if (!query_type_number(type)) return refuse(where + ".query_type", fmt::format("unknown query type \"{}\"", type));
  }
  // Tests whether a boolean is there, not its value, so "invert": false passes.
  if (const Value* invert = rule.find("invert"); invert != nullptr && !invert->as_bool()) {
    return refuse(where + ".invert", "expected a boolean");
  }
  const std::string* type = text_at(rule, "type");
  // No "type" means a plain rule, which may not carry the parts of a logical one. From here on, a
  // rule that has a type must be "logical" with a mode and nested rules.
  if (type == nullptr) {
    if (rule.find("rules") != nullptr || rule.find("mode") != nullptr) return refuse(where, "\"rules\" without type \"logical\"");
    return {};
  }
  if (*type != "logical") return refuse(where + ".type", fmt::format("unknown rule type \"{}\"", *type));
  const std::string* mode = text_at(rule, "mode");
  if (mode == nullptr || (*mode != "and" && *mode != "or")) return refuse(where + ".mode", "expected \"and\" or \"or\"");
  const Value* nested = rule.find("rules");
  // An empty list is refused because it has no useful meaning: "and" over nothing would accept
  // every query and "or" would accept none. rule_matches also dereferences this array without a
  // test, so its presence must be settled here.
  if (nested == nullptr || nested->as_array() == nullptr || nested->as_array()->empty()) {
    return refuse(where + ".rules", "expected a non-empty array");
  }
  for (std::size_t i = 0; i < nested->as_array()->size(); ++i) {
    const Value& inner = (*nested->as_array())[i];
    const std::string inner_where = fmt::format("{}.rules[{}]", where, i);
    // The action belongs to the outermost rule. The recursion lets logical rules nest, and the
    // place grows with each level, as in "dns.rules[2].rules[0]".
    if (inner.is_object() && inner.find("action") != nullptr) return refuse(inner_where, "a nested rule has no action");
    if (Result<void> checked = check_match(inner, inner_where, dns, release); !checked) return checked;
  }
  return {};
}

Result<std::pair<std::uint32_t, int>> parse_range(const std::string& text, const std::string& where) {
  std::optional<Prefix> prefix = parse_prefix(text);
  if (!prefix || text.find('/') == std::string::npos) return refuse(where, fmt::format("bad prefix \"{}\"", text));
  return std::pair{prefix->address & prefix->mask(), prefix->length};
}

Result<void> read_servers(const Value& dns, StandInConfig& config, Release release) {
  const Value* servers = dns.find("servers");
  if (servers == nullptr || servers->as_array() == nullptr) return refuse("dns.servers", "expected an array");
  for (std::size_t i = 0; i < servers->as_array()->size(); ++i) {
    const Value& item = (*servers->as_array())[i];
    const std::string where = fmt::format("dns.servers[{}]", i);
    const std::string* tag = text_at(item, "tag");
    const std::string* type = text_at(item, "type");
    if (tag == nullptr || type == nullptr) return refuse(where, "missing tag or type");
    // The lookup sees the servers already stored, so the second of two equal tags is the one
    // reported. Unique tags let the rules refer to a server by tag alone.
    if (config.server(*tag) != nullptr) return refuse(where + ".tag", fmt::format("duplicate server tag \"{}\"", *tag));
    DnsServer server;
    server.tag = *tag;
    server.type = *type;
    // A type that is neither fakeip nor udp is checked against the udp keys first, so a foreign
    // key is reported before the unknown type is.
    if (Result<void> keys = check_keys(&item, where, release, {*type == "fakeip" ? std::span<const Key>(kFakeIpServerKeys)
                                                                                : std::span<const Key>(kUdpServerKeys)});
        !keys) {
      return keys;
    }
    if (*type == "fakeip") {
      // At most one fakeip server may exist.
      if (std::any_of(config.servers.begin(), config.servers.end(), [](const DnsServer& s) { return s.type == "fakeip"; })) {
        return refuse(where, "a second fakeip server");
      }
      const std::string* range = text_at(item, "inet4_range");
      if (range == nullptr) return refuse(where, "missing inet4_range");
      Result<std::pair<std::uint32_t, int>> parsed = parse_range(*range, where + ".inet4_range");
      if (!parsed) return fail(parsed.error());
      // A /30 with its four addresses is the smallest range accepted; /31 and /32 are refused.
      if (parsed->second > 30) return refuse(where + ".inet4_range", "range too small");
      std::tie(server.fake_base, server.fake_length) = *parsed;
    } else if (*type == "udp") {
      // The address is kept as text and is not parsed. "server_port" is an accepted key, but
      // nothing is stored for it.
      const std::string* address = text_at(item, "server");
      if (address == nullptr) return refuse(where, "missing server");
      server.address = *address;
      if (const std::string* bound = text_at(item, "bind_interface"); bound != nullptr) server.bind_interface = *bound;
    } else {
      return refuse(where + ".type", fmt::format("unknown server type \"{}\"", *type));
    }
    // Stored only once complete, after which later entries and all tag lookups can see it.
    config.servers.push_back(std::move(server));
  }
  return {};
}

Result<void> read_dns_rules(const Value& dns, StandInConfig& config, Release release) {
  const Value* rules = dns.find("rules");
  if (rules == nullptr) return {};
  if (rules->as_array() == nullptr) return refuse("dns.rules", "expected an array");
  for (std::size_t i = 0; i < rules->as_array()->size(); ++i) {
    const Value& item = (*rules->as_array())[i];
    const std::string where = fmt::format("dns.rules[{}]", i);
    // Must come before the rule is stored: rule_matches later trusts the shape that is confirmed
    // here.
    if (Result<void> checked = check_match(item, where, true, release); !checked) return checked;
    DnsRule rule;
    // The whole object is kept, since the parsed tree is a local of the loader and the config has
    // to stand without it.
    rule.match = item;
    const std::string* action = text_at(item, "action");
    // A rule without "action" is a route rule, and so needs a "server" that read_servers has
    // already stored.
    rule.action = action == nullptr ? "route" : *action;
    if (rule.action == "route") {
      const std::string* server = text_at(item, "server");
      if (server == nullptr) return refuse(where, "missing server");
      if (config.server(*server) == nullptr) return refuse(where + ".server", fmt::format("unknown server tag \"{}\"", *server));
      rule.server = *server;
    } else if (rule.action == "predefined") {
      const std::string* rcode = text_at(item, "rcode");
      // Without "rcode" the answer is NOERROR, number 0. That name is in the table, so the error
      // below is reached only when a text was given and can be quoted.
      std::optional<std::uint8_t> number = rcode_number(rcode == nullptr ? "NOERROR" : *rcode);
      if (!number) return refuse(where + ".rcode", fmt::format("unknown rcode \"{}\"", *rcode));
      rule.rcode = *number;
    } else if (rule.action != "reject") {
      return refuse(where + ".action", fmt::format("unknown action \"{}\"", rule.action));
    }
    if (const Value* ttl = item.find("rewrite_ttl"); ttl != nullptr) {
      std::optional<std::uint64_t> seconds = ttl->as_u64();
      // The limit is 2147483647; one more, a negative number or a text is refused. An absent key
      // leaves the optional empty, which stays distinct from a TTL of 0.
      if (!seconds || *seconds > 0x7fffffff) return refuse(where + ".rewrite_ttl", "expected a number of seconds");
      rule.rewrite_ttl = static_cast<std::uint32_t>(*seconds);
    }
    config.rules.push_back(std::move(rule));
  }
  return {};
}

Result<std::set<std::string>> read_outbounds(const Value& top, StandInConfig& config, Release release) {
  std::set<std::string> tags;
  const Value* outbounds = top.find("outbounds");
  // No outbounds is allowed and gives an empty set. A route rule with action "route" then fails in
  // read_route, as no tag can be found.
  if (outbounds == nullptr) return tags;
  if (outbounds->as_array() == nullptr) return refuse("outbounds", "expected an array");
  for (std::size_t i = 0; i < outbounds->as_array()->size(); ++i) {
    const Value& item = (*outbounds->as_array())[i];
    const std::string where = fmt::format("outbounds[{}]", i);
    const std::string* tag = text_at(item, "tag");
    const std::string* type = text_at(item, "type");
    if (tag == nullptr || type == nullptr) return refuse(where, "missing tag or type");
    if (*type != "direct") return refuse(where + ".type", fmt::format("unknown outbound type \"{}\"", *type));
    if (Result<void> keys = check_keys(&item, where, release, {kDirectOutboundKeys}); !keys) return fail(keys.error());
    // Null passes when the outbound has no resolver. The call also makes sure a present one is an
    // object before its "server" is read below.
    if (Result<void> keys = check_keys(item.find("domain_resolver"), where + ".domain_resolver", release, {kResolverKeys});
        !keys) {
      return fail(keys.error());
    }
    Outbound outbound{*tag, "", ""};
    if (const std::string* bound = text_at(item, "bind_interface"); bound != nullptr) outbound.bind_interface = *bound;
    if (const Value* resolver = item.find("domain_resolver"); resolver != nullptr) {
      const std::string* server = text_at(*resolver, "server");
      // A resolver object has to name a known server; leaving out "server" is refused just like a
      // wrong tag.
      if (server == nullptr || config.server(*server) == nullptr) {
        return refuse(where + ".domain_resolver.server", "unknown server tag");
      }
      outbound.resolver = *server;
    }
    tags.insert(*tag);
    config.outbounds.push_back(std::move(outbound));
  }
  return tags;
}

Result<void> read_route(const Value& top, StandInConfig& config, const std::set<std::string>& outbounds,
                        Release release) {
  const Value* route = top.find("route");
  if (route == nullptr) return {};
  if (Result<void> keys = check_keys(route, "route", release, {kRouteKeys}); !keys) return keys;
  // Only verified, not stored: the tag must exist, but the config has no field for it.
  if (const std::string* resolver = text_at(*route, "default_domain_resolver");
      resolver != nullptr && config.server(*resolver) == nullptr) {
    return refuse("route.default_domain_resolver", fmt::format("unknown server tag \"{}\"", *resolver));
  }
  const Value* rules = route->find("rules");
  if (rules == nullptr) return {};
  if (rules->as_array() == nullptr) return refuse("route.rules", "expected an array");
  for (std::size_t i = 0; i < rules->as_array()->size(); ++i) {
    const Value& item = (*rules->as_array())[i];
    const std::string where = fmt::format("route.rules[{}]", i);
    if (Result<void> checked = check_match(item, where, false, release); !checked) return checked;
    const std::string* action = text_at(item, "action");
    // The default is "route", as for DNS rules, so an entry with neither action nor outbound is
    // refused for its missing outbound.
    const std::string name = action == nullptr ? "route" : *action;
    if (name == "route") {
      const std::string* outbound = text_at(item, "outbound");
      if (outbound == nullptr || !outbounds.contains(*outbound)) {
        return refuse(where + ".outbound", fmt::format("unknown outbound tag \"{}\"", outbound ? *outbound : ""));
      }
    } else if (name != "reject" && name != "hijack-dns") {
      return refuse(where + ".action", fmt::format("unknown action \"{}\"", name));
    }
    const std::string* outbound = text_at(item, "outbound");
    // Rules are appended in file order, which route_connection depends on. A rule such as
    // {"action": "hijack-dns"} is stored with no outbound.
    config.route_rules.push_back(RouteRule{item, name, outbound == nullptr ? "" : *outbound});
  }
  return {};
}

Result<void> read_inbounds(const Value& top, StandInConfig& config, Release release) {
  const Value* inbounds = top.find("inbounds");
  if (inbounds == nullptr) return {};
  if (inbounds->as_array() == nullptr) return refuse("inbounds", "expected an array");
  for (std::size_t i = 0; i < inbounds->as_array()->size(); ++i) {
    const Value& item = (*inbounds->as_array())[i];
    const std::string where = fmt::format("inbounds[{}]", i);
    const std::string* tag = text_at(item, "tag");
    const std::string* type = text_at(item, "type");
    if (tag == nullptr || type == nullptr) return refuse(where, "missing tag or type");
    // An unknown type is checked against the direct inbound's keys, then refused at the end of the
    // chain.
    if (Result<void> keys = check_keys(&item, where, release, {*type == "tun" ? std::span<const Key>(kTunInboundKeys)
                                                                             : std::span<const Key>(kDirectInboundKeys)});
        !keys) {
      return keys;
    }
    if (*type == "direct") {
      const std::string* listen = text_at(item, "listen");
      const Value* port = item.find("listen_port");
      // The stand-in serves loopback only: nothing it opens may be reached from outside.
      if (listen == nullptr || *listen != "127.0.0.1") return refuse(where + ".listen", "only 127.0.0.1 is served");
      // The range 1 to 65535 makes the narrowing to 16 bits below lossless. Port 0 is refused, as
      // binding to it would let the system choose a port.
      if (port == nullptr || !port->as_u64() || *port->as_u64() == 0 || *port->as_u64() > 65535) {
        return refuse(where + ".listen_port", "expected a port number");
      }
      config.listeners.push_back(Listener{*tag, static_cast<std::uint16_t>(*port->as_u64())});
    } else if (*type == "tun") {
      const std::string* name = text_at(item, "interface_name");
      Result<std::vector<std::string>> addresses = texts_at(item, "address", where);
      if (!addresses) return fail(addresses.error());
      Result<std::vector<std::string>> routes = texts_at(item, "route_address", where);
      if (!routes) return fail(routes.error());
      // This test also guards front() just below, which needs at least one address.
      if (name == nullptr || addresses->empty()) return refuse(where, "missing interface_name or address");
      config.tun_interface = *name;
      config.tun_address = addresses->front().substr(0, addresses->front().find('/'));
      for (const std::string& route : *routes) {
        // Parsed only as a check, with the result dropped; the routes are kept in their written
        // form. A route without a slash is refused.
        if (Result<std::pair<std::uint32_t, int>> range = parse_range(route, where + ".route_address"); !range) {
          return fail(range.error());
        }
      }
      config.tun_routes = *routes;
    } else {
      return refuse(where + ".type", fmt::format("unknown inbound type \"{}\"", *type));
    }
  }
  return {};
}

}  // namespace

// Null when no server has the tag. The pointer leads into the servers vector, so adding a server
// or destroying the config can leave it dangling.
const DnsServer* StandInConfig::server(std::string_view tag) const {
  auto found = std::find_if(servers.begin(), servers.end(), [&](const DnsServer& s) { return s.tag == tag; });
  return found == servers.end() ? nullptr : &*found;
}

// Returns the first outbound with the tag, or null. The same limit on the pointer's life applies
// as for server().
const Outbound* StandInConfig::outbound(std::string_view tag) const {
  auto found = std::find_if(outbounds.begin(), outbounds.end(), [&](const Outbound& o) { return o.tag == tag; });
  return found == outbounds.end() ? nullptr : &*found;
}

// Used at load to refuse unknown names and again at each match to get the number. The comparison
// is exact, so "aaaa" is not found.
std::optional<std::uint16_t> query_type_number(std::string_view name) {
  static constexpr std::pair<std::string_view, std::uint16_t> kTypes[] = {
      {"A", 1}, {"NS", 2}, {"CNAME", 5}, {"SOA", 6}, {"PTR", 12}, {"MX", 15}, {"TXT", 16},
      {"AAAA", 28}, {"SRV", 33}, {"SVCB", 64}, {"HTTPS", 65}, {"ANY", 255}};
  for (const auto& [type, number] : kTypes) {
    if (type == name) return number;
  }
  return std::nullopt;
}

// Upper-case names only; anything else gives no number, which read_dns_rules turns into an error.
std::optional<std::uint8_t> rcode_number(std::string_view name) {
  static constexpr std::pair<std::string_view, std::uint8_t> kCodes[] = {
      {"NOERROR", 0}, {"FORMERR", 1}, {"SERVFAIL", 2}, {"NXDOMAIN", 3}, {"NOTIMP", 4}, {"REFUSED", 5}};
  for (const auto& [code, number] : kCodes) {
    if (code == name) return number;
  }
  return std::nullopt;
}

std::optional<Release> parse_release(std::string_view text) {
  Release release;
  int* parts[] = {&release.major, &release.minor, &release.patch};
  for (std::size_t i = 0; i < std::size(parts); ++i) {
    // The first two parts end at a dot and the last takes all that is left. "1.13.2" splits into
    // 1, 13 and 2, while "1.13" fails at the second part for want of a dot.
    const std::size_t end = i + 1 < std::size(parts) ? text.find('.') : text.size();
    if (end == std::string_view::npos || end == 0 || end > 3) return std::nullopt;
    const auto [stop, ec] = std::from_chars(text.data(), text.data() + end, *parts[i]);
    if (ec != std::errc() || stop != text.data() + end) return std::nullopt;
    // Skips the part and its dot. The min keeps the last step within the text, where no dot
    // follows.
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return release;
}

std::string release_text(Release release) { return fmt::format("{}.{}.{}", release.major, release.minor, release.patch); }

Result<StandInConfig> load_stand_in_config(std::string_view text, Release release) {
  Result<Value> parsed = json::parse(text);
  if (!parsed) return fail(parsed.error().context("decode config"));
  const Value& top = *parsed;
  if (!top.is_object()) return refuse("config", "expected an object");
  if (Result<void> keys = check_keys(&top, "config", release, {kTopLevel}); !keys) return fail(keys.error());
  if (Result<void> keys = check_keys(top.find("log"), "log", release, {kLogKeys}); !keys) return fail(keys.error());
  if (Result<void> keys = check_keys(top.find("experimental"), "experimental", release, {kExperimentalKeys}); !keys) {
    return fail(keys.error());
  }
  // The check above has shown that "experimental" is an object when present, so find() may be used
  // on it.
  if (const Value* experimental = top.find("experimental"); experimental != nullptr) {
    if (Result<void> keys = check_keys(experimental->find("cache_file"), "experimental.cache_file", release, {kCacheFileKeys});
        !keys) {
      return fail(keys.error());
    }
  }
  StandInConfig config;
  const Value* dns = top.find("dns");
  // "dns" is the one required section; the others may be absent.
  if (dns == nullptr || !dns->is_object()) return refuse("dns", "expected an object");
  if (Result<void> keys = check_keys(dns, "dns", release, {kDnsKeys}); !keys) return fail(keys.error());
  if (const std::string* strategy = text_at(*dns, "strategy"); strategy != nullptr) config.strategy = *strategy;
  if (Result<void> read = read_servers(*dns, config, release); !read) return fail(read.error());
  if (Result<void> read = read_dns_rules(*dns, config, release); !read) return fail(read.error());
  if (const std::string* final_server = text_at(*dns, "final"); final_server != nullptr) {
    if (config.server(*final_server) == nullptr) return refuse("dns.final", fmt::format("unknown server tag \"{}\"", *final_server));
    config.final_server = *final_server;
  } else if (!config.servers.empty()) {
    config.final_server = config.servers.front().tag;
  }
  // Runs after both ways of choosing, so a fakeip server listed first is refused too when "final"
  // is absent. With no servers the lookup finds nothing and the test is skipped.
  if (const DnsServer* final_server = config.server(config.final_server); final_server && final_server->type == "fakeip") {
    return refuse("dns.final", "the fakeip server cannot be the default server");
  }
  Result<std::set<std::string>> outbounds = read_outbounds(top, config, release);
  if (!outbounds) return fail(outbounds.error());
  if (Result<void> read = read_route(top, config, *outbounds, release); !read) return fail(read.error());
  if (Result<void> read = read_inbounds(top, config, release); !read) return fail(read.error());
  return config;
}

namespace {

// An absent key gives false, the same as a list in which nothing passes. An absent key should not
// restrict a rule, so base_match tests for presence before asking.
bool any_of_texts(const Value& rule, std::string_view key, auto&& test) {
  const Value* found = rule.find(key);
  if (found == nullptr || found->as_array() == nullptr) return false;
  return std::any_of(found->as_array()->begin(), found->as_array()->end(),
                     [&](const Value& item) { return item.as_string() != nullptr && test(*item.as_string()); });
}

// The kinds of condition are joined by "and", the items within one by "or". A rule with inbound
// "a" and query types A and AAAA needs that inbound and either type. A rule with no conditions
// accepts everything.
bool base_match(const Value& rule, const DnsQuery& query) {
  if (rule.find("inbound") != nullptr && !any_of_texts(rule, "inbound", [&](const std::string& t) { return t == query.inbound; })) {
    return false;
  }
  if (rule.find("query_type") != nullptr && !any_of_texts(rule, "query_type", [&](const std::string& t) {
        // A query left at the default type 0 passes no query_type condition, since no name in the
        // table has that number.
        return query_type_number(t) == query.qtype;
      })) {
    return false;
  }
  if (rule.find("ip_cidr") != nullptr && !any_of_texts(rule, "ip_cidr", [&](const std::string& t) {
        const std::optional<Prefix> prefix = parse_prefix(t);
        return query.address && prefix && (*query.address & prefix->mask()) == (prefix->address & prefix->mask());
      })) {
    return false;
  }
  // The domain items of one rule are alternatives; a rule with none matches every name.
  const bool has_domain = rule.find("domain") != nullptr || rule.find("domain_suffix") != nullptr;
  if (!has_domain) return true;
  if (any_of_texts(rule, "domain", [&](const std::string& t) { return t == query.name; })) return true;
  return any_of_texts(rule, "domain_suffix", [&](const std::string& t) {
    return query.name == t || (query.name.size() > t.size() && query.name.ends_with(t) &&
                               query.name[query.name.size() - t.size() - 1] == '.');
  });
}

}  // namespace

// The rule must have passed check_match: the nested array of a logical rule is dereferenced
// without a test.
bool rule_matches(const Value& rule, const DnsQuery& query) {
  bool matched;
  const std::string* type = text_at(rule, "type");
  if (type != nullptr && *type == "logical") {
    const std::string* mode = text_at(rule, "mode");
    const json::Array& nested = *rule.find("rules")->as_array();
    // Each nested rule applies its own "invert" before the results are joined. An "and" of suffix
    // "example.com" and an inverted domain "a.example.com" accepts "b.example.com" but not
    // "a.example.com".
    auto test = [&](const Value& inner) { return rule_matches(inner, query); };
    matched = mode != nullptr && *mode == "and" ? std::all_of(nested.begin(), nested.end(), test)
                                                : std::any_of(nested.begin(), nested.end(), test);
  } else {
    matched = base_match(rule, query);
  }
  const Value* invert = rule.find("invert");
  // Applied last, to the whole result, so an inverted rule also accepts a query that failed on its
  // inbound or type alone.
  if (invert != nullptr && invert->as_bool().value_or(false)) matched = !matched;
  return matched;
}

// Order decides: a broad rule placed early hides narrower ones after it. The result points into
// config.route_rules, so the config must outlive it and stay unchanged.
const RouteRule* route_connection(const StandInConfig& config, const DnsQuery& connection) {
  for (const RouteRule& rule : config.route_rules) {
    if (rule_matches(rule.match, connection)) return &rule;
  }
  return nullptr;
}

}  // namespace brivel::sim::engine
