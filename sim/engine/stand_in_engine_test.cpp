/*
 * Loads the engine configuration from the service's golden JSON files, as they stand or with one
 * object edited, and checks which load, the exact error text of those refused, and how the loaded
 * rules answer DNS queries and choose outbounds. Most cases follow one path: product_config reads
 * a golden file, edited turns it into new JSON text, load_stand_in_config decodes that, and ask
 * sends a DnsResponder one query and turns the reply into an rcode and address strings. Queries
 * are handed to the responder as bytes together with the name of an inbound, not sent through a
 * listener.
 */
#include <arpa/inet.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <fmt/core.h>

#include <gtest/gtest.h>

#include "core/json_reader.h"
#include "core/json_writer.h"
#include "domain_routing/dns_guard/dns_message.h"
#include "domain_routing/dns_guard/dns_test_client.h"
#include "sim/engine/dns_answers.h"
#include "sim/engine/query_log.h"
#include "sim/engine/stand_in_config.h"

namespace brivel::sim::engine {
namespace {

// The routing service's own golden configurations are what the stand-in must serve.
std::string product_config(std::string_view name) {
  // Without the variable the path is relative to the working directory, which then has to be the
  // source root. A file that cannot be opened gives an empty string, so the failure shows up in
  // the caller, when it parses the text.
  const char* source = std::getenv("BRIVEL_SOURCE_DIR");
  std::ifstream in(std::filesystem::path(source != nullptr ? source : ".") / "src/domain_routing/engine/testdata" /
                   (std::string(name) + ".json"));
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct Answer {
  std::uint8_t rcode = 0;
  std::vector<std::string> addresses;
};

// The answer records as text: "1.2.3.4" (A), "2001:db8::1" (AAAA), "https 1.2.3.4 2001:db8::1"
// (an HTTPS record's address hints).
Answer ask(DnsResponder& responder, std::string_view inbound, std::string_view name, std::uint16_t qtype = 1) {
  // The fixed ID 0x4242 must come back in the reply, since a DNS client matches a reply to its
  // query by that number.
  const auto reply = responder.respond(dns_guard::testing::make_query(0x4242, name, qtype), std::string(inbound));
  std::optional<dns_guard::DnsHeader> header = dns_guard::parse_dns_header(reply);
  // EXPECT, not ASSERT: GoogleTest's fatal assertions only work in functions that return void. The
  // code below therefore still runs after a failed check and has to guard against a missing header
  // or question itself.
  EXPECT_TRUE(header && header->is_response() && header->id == 0x4242);
  // An rcode in the DNS header has four bits, so 255 can never equal a code that a test expects.
  Answer answer{header ? header->rcode() : std::uint8_t{255}, {}};
  std::optional<dns_guard::DnsQuestion> question = dns_guard::extract_question(reply);
  // A reply whose question cannot be read still reports its rcode, with no addresses.
  if (!question) return answer;
  // DNS numbers are big-endian: the bytes 0x00 0x1C give 28. Nothing is checked here, so the
  // caller must know that both bytes lie inside the reply.
  auto u16 = [&](std::size_t at) { return static_cast<std::uint16_t>(reply[at] << 8 | reply[at + 1]); };
  auto text = [](int family, const std::uint8_t* bytes) {
    // Large enough for the longest text of either family with its terminator. It starts zeroed, so
    // a failed conversion gives an empty string.
    char out[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(family, bytes, out, sizeof out);
    return std::string(out);
  };
  // Each record is read as a fixed 12-byte head: a two-byte compressed name, type at +2, class at
  // +4, TTL at +6 and data length at +10. The walk depends on the name being a two-byte pointer; a
  // name written out in full would shift every offset. The loop condition keeps the head inside
  // the reply.
  for (std::size_t at = question->end; at + 12 <= reply.size();) {
    const std::uint16_t type = u16(at + 2);
    const std::size_t length = u16(at + 10);
    const std::size_t data = at + 12;
    EXPECT_LE(data + length, reply.size());
    // The expectation above only records the failure; this break is what keeps the reads below
    // inside the reply.
    if (data + length > reply.size()) break;
    // inet_ntop takes no length and reads 4 or 16 bytes according to the family, so the data
    // length is checked along with the type.
    if (type == 1 && length == 4) answer.addresses.push_back(text(AF_INET, &reply[data]));
    if (type == 28 && length == 16) answer.addresses.push_back(text(AF_INET6, &reply[data]));
    if (type == 65) {
      std::string hints = "https";
      // HTTPS data opens with a two-byte priority and a target name. Skipping 3 bytes takes that
      // name to be the root, a single zero byte. Parameters follow, each a two-byte key, a
      // two-byte size and the value.
      for (std::size_t p = data + 3; p + 4 <= data + length;) {
        const std::uint16_t key = u16(p);
        const std::size_t size = u16(p + 2);
        // Key 4 holds IPv4 hints, so a size of 8 gives two addresses. Every other key is read in
        // steps of 16, which suits the IPv6 hints of key 6; a value shorter than 16 bytes adds
        // nothing.
        const std::size_t step = key == 4 ? 4 : 16;
        for (std::size_t h = p + 4; h + step <= p + 4 + size; h += step) {
          hints += " " + text(key == 4 ? AF_INET : AF_INET6, &reply[h]);
        }
        p += 4 + size;
      }
      answer.addresses.push_back(hints);
    }
    at = data + length;
  }
  return answer;
}

// The configuration with `edit` applied: {"path.to.object": {members to put}}, array items by index.
std::string edited(const std::string& text, std::string_view path, std::string_view members, bool remove = false) {
  // The text is parsed afresh on each call, so the caller's string stays as it was and edits can
  // be chained by passing one result into the next call.
  Result<json::Value> config = json::parse(text);
  EXPECT_TRUE(config);
  json::Value* target = &*config;
  std::string rest(path);
  // An empty path skips the loop and edits the top-level object. "dns.rules.2" finds "dns", then
  // "rules", then takes item 2 of that array.
  while (!rest.empty() && target != nullptr) {
    const std::string step = rest.substr(0, rest.find('.'));
    rest = rest.find('.') == std::string::npos ? "" : rest.substr(rest.find('.') + 1);
    // A step that begins with a digit is an array index, so the value reached so far must be an
    // array with that many items; any other step is looked up as a key.
    target = std::isdigit(static_cast<unsigned char>(step[0])) ? &(*target->as_array())[std::stoul(step)]
                                                                : target->as_object()->find(step);
  }
  EXPECT_NE(target, nullptr) << path;
  // A missing key gives the caller an empty string on top of the failure recorded above.
  if (target == nullptr) return "";
  Result<json::Value> edit = json::parse(members);
  EXPECT_TRUE(edit);
  for (const json::Member& member : *edit->as_object()) {
    // Removal looks only at the keys, which is why callers pass a dummy value such as {"timeout":
    // 0}.
    if (remove) {
      target->as_object()->erase(member.key);
    } else {
      target->as_object()->insert(member.key, member.value);
    }
  }
  return json::write_compact(*config);
}

// All these files, even "empty", are expected to share the TUN name and the two listeners in this
// order, 15455 before 15454.
TEST(StandInConfig, AcceptsEveryConfigurationTheServiceWrites) {
  for (std::string_view name : {"empty", "everything", "corporate_with_dns", "corporate_without_dns", "one_site",
                                "two_corporate_groups", "direct_addresses", "direct_zones_inside_corporate_zone",
                                "corporate_zone_also_direct"}) {
    Result<StandInConfig> config = load_stand_in_config(product_config(name));
    ASSERT_TRUE(config) << name << ": " << config.error().chain();
    EXPECT_EQ(config->tun_interface, "utun89") << name;
    // Fatal, because the next lines index both listeners.
    ASSERT_EQ(config->listeners.size(), 2u) << name;
    EXPECT_EQ(config->listeners[0].port, 15455);
    EXPECT_EQ(config->listeners[1].port, 15454);
  }
}

// Each row changes one object of a configuration that otherwise loads, and compares the whole
// error chain, so the reported path is checked as well as the reason.
TEST(StandInConfig, RefusesWhatTheEngineWouldNot) {
  const struct {
    // Only labels the failure messages; the change itself comes from `path` and `value`.
    std::string_view edit;  // a JSON path and the value put there
    std::string_view path;
    std::string value;
    std::string_view message;
  } cases[] = {
      {"unknown top-level key", "", R"({"extra": 1})", "config: json: unknown field \"extra\""},
      {"unknown server tag", "dns.rules.2", R"({"server": "nope"})", "dns.rules[2].server: unknown server tag \"nope\""},
      {"unknown action", "dns.rules.2", R"({"action": "drop"})", "dns.rules[2].action: unknown action \"drop\""},
      {"unknown rcode", "dns.rules.1", R"({"rcode": "NOPE"})", "dns.rules[1].rcode: unknown rcode \"NOPE\""},
      {"unknown outbound", "route.rules.2", R"({"outbound": "corp"})", "route.rules[2].outbound: unknown outbound tag \"corp\""},
      {"unknown final", "dns", R"({"final": "gone"})", "dns.final: unknown server tag \"gone\""},
      {"listener off loopback", "inbounds.0", R"({"listen": "0.0.0.0"})", "inbounds[0].listen: only 127.0.0.1 is served"},
      {"unknown query type", "dns.rules.1", R"({"query_type": ["QQ"]})", "dns.rules[1].query_type: unknown query type \"QQ\""},
      {"fakeip as default server", "dns", R"({"final": "virtual"})", "dns.final: the fakeip server cannot be the default server"},
  };
  for (const auto& c : cases) {
    Result<json::Value> config = json::parse(product_config("corporate_with_dns"));
    ASSERT_TRUE(config);
    json::Value* target = &*config;
    std::string rest(c.path);
    // The same walk as in edited, but a test body returns void, so ASSERT can stop at a missing
    // key. The first row's empty path leaves the target at the top level.
    while (!rest.empty()) {
      const std::string step = rest.substr(0, rest.find('.'));
      rest = rest.find('.') == std::string::npos ? "" : rest.substr(rest.find('.') + 1);
      target = std::isdigit(static_cast<unsigned char>(step[0])) ? &(*target->as_array())[std::stoul(step)] : target->as_object()->find(step);
      ASSERT_NE(target, nullptr) << c.edit;
    }
    Result<json::Value> edit = json::parse(c.value);
    ASSERT_TRUE(edit);
    for (const json::Member& member : *edit->as_object()) target->as_object()->insert(member.key, member.value);
    Result<StandInConfig> loaded = load_stand_in_config(json::write_compact(*config));
    ASSERT_FALSE(loaded) << c.edit;
    EXPECT_EQ(loaded.error().chain(), c.message) << c.edit;
  }
  // The server at index 1 is edited twice. Its address and interface keys go first and then it
  // becomes a fakeip server, so that the refusal expected below concerns the second fakeip server
  // and not leftover keys.
  const std::string udp_gone = edited(product_config("corporate_with_dns"), "dns.servers.1",
                                      R"({"server": 0, "bind_interface": 0})", true);
  Result<StandInConfig> second =
      load_stand_in_config(edited(udp_gone, "dns.servers.1", R"({"type": "fakeip", "inet4_range": "198.20.0.0/16"})"));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().chain(), "dns.servers[1]: a second fakeip server");
}

// The real engine decodes strictly at every level: an unknown key anywhere fails "check" and names
// its path.
TEST(StandInConfig, RefusesAnUnknownKeyAtEveryLevel) {
  for (std::string_view path : {"log", "dns", "dns.servers.0", "dns.servers.1", "dns.rules.1", "inbounds.0", "inbounds.1",
                                "outbounds.0", "outbounds.0.domain_resolver", "route", "route.rules.2", "experimental",
                                "experimental.cache_file"}) {
    // Turns an edit path into the form that errors use: "outbounds.0.domain_resolver" becomes
    // "outbounds[0].domain_resolver".
    const std::string where = std::regex_replace(std::string(path), std::regex(R"(\.(\d+))"), "[$1]");
    Result<StandInConfig> loaded = load_stand_in_config(edited(product_config("corporate_with_dns"), path, R"({"bogus": true})"));
    ASSERT_FALSE(loaded) << path;
    EXPECT_EQ(loaded.error().chain(), where + ": json: unknown field \"bogus\"") << path;
  }
}

// Each key is known from the release whose documentation first has it: the service's files need
// 1.14.0 (a DNS rule's timeout, the TUN's dns_mode); older releases refuse them, and the stand-in
// also knows documented keys the service never writes.
TEST(StandInConfig, KnowsEachKeyFromItsRelease) {
  ASSERT_EQ(parse_release("1.13.2"), (Release{1, 13, 2}));
  // A release is exactly three dotted numbers: a missing, empty or extra part, a prefix, a suffix
  // and a four-digit part are each refused.
  for (std::string_view bad : {"", "1.14", "1.14.0-beta", "v1.14.0", "1..0", "1.14.0.1", "1234.1.1"}) {
    EXPECT_FALSE(parse_release(bad)) << bad;
  }
  // The loader reports one error at a time, and this timeout is the first key that 1.13.2 refuses
  // in the file. With it gone, loading gets as far as the TUN's dns_mode, or under 1.11.0 stops at
  // the first server's inet4_range.
  const std::string without_timeout = edited(product_config("everything"), "dns.rules.0", R"({"timeout": 0})", true);
  const struct {
    std::string_view release;
    std::string text;
    std::string message;  // empty: accepted
  } cases[] = {
      {"1.14.0", product_config("everything"), ""},
      {"1.13.2", product_config("everything"), "dns.rules[0]: json: unknown field \"timeout\""},
      {"1.13.2", without_timeout, "inbounds[1]: json: unknown field \"dns_mode\""},
      {"1.11.0", without_timeout, "dns.servers[0]: json: unknown field \"inet4_range\""},
      {"1.14.0", edited(product_config("everything"), "dns", R"({"timeout": "5s"})"), ""},
      {"1.13.2", edited(product_config("everything"), "dns", R"({"timeout": "5s"})"), "dns: json: unknown field \"timeout\""},
      {"1.14.0", edited(product_config("everything"), "dns.servers.1", R"({"server_port": 5353})"), ""},
      {"1.14.0", edited(product_config("everything"), "dns.servers.0", R"({"inet6_range": "fc00::/18"})"), ""},
      {"1.14.0", edited(product_config("everything"), "inbounds.1", R"({"strict_route": false})"), ""},
  };
  for (const auto& c : cases) {
    Result<StandInConfig> loaded = load_stand_in_config(c.text, *parse_release(c.release));
    // An accepted file compares as an empty string, so one expectation covers both outcomes.
    EXPECT_EQ(loaded ? "" : loaded.error().chain(), c.message) << c.release;
  }
  EXPECT_EQ(release_text(kImitatedRelease), "1.14.0");
}

// As a real resolver: names the configuration does not answer itself get their real A, AAAA and
// HTTPS records from the server a rule picks, unless "ipv4_only" empties AAAA first; the fake-IP
// server serves A only.
TEST(StandInResponder, AnswersIpv6AsARealResolverWould) {
  // Both names have addresses of both families, so an empty AAAA answer below comes from the
  // configuration and not from a gap in the table.
  const std::vector<EngineAnswer> table = {{"www.other.example", {"198.51.100.30"}, {"2001:db8::30"}},
                                           {"intranet.corp.lan", {"10.20.1.15"}, {"fd00:20::15"}}};
  const std::string kept = product_config("corporate_with_dns");
  // Two things can empty an AAAA answer: the strategy under "dns" and rule 1. These variants drop
  // the first, narrow the second to SRV queries so that AAAA and HTTPS reach later rules, or do
  // both.
  const std::string no_strategy = edited(product_config("corporate_with_dns"), "dns", R"({"strategy": 0})", true);
  const std::string no_ipv6_rule = edited(product_config("corporate_with_dns"), "dns.rules.1", R"({"query_type": ["SRV"]})");
  const std::string neither = edited(no_ipv6_rule, "dns", R"({"strategy": 0})", true);
  // Rule 1 must be out of the way here, or it would answer the HTTPS query before rule 3 could
  // pass it to the fake-IP server.
  const std::string https_to_fakeip = edited(no_ipv6_rule, "dns.rules.3", R"({"query_type": ["A", "HTTPS"]})");
  const struct {
    std::string_view label;
    const std::string& config;
    std::string_view inbound, name;
    std::uint16_t qtype;
    // 0 with no addresses means that the name exists without such records, 3 (NXDOMAIN) that the
    // name is unknown, and 2 (SERVFAIL) is what the fake-IP server gives for HTTPS. Under
    // ipv4_only the HTTPS answer still carries its IPv6 hint, as only AAAA is emptied.
    std::uint8_t rcode;
    std::vector<std::string> addresses;
  } cases[] = {
      {"routed, AAAA", kept, "dns", "intranet.corp.lan", 28, 0, {}},
      {"routed, HTTPS", kept, "dns", "intranet.corp.lan", 65, 0, {}},
      {"health, A", kept, "dns-health", "www.other.example", 1, 0, {"198.51.100.30"}},
      {"health, AAAA under ipv4_only", kept, "dns-health", "www.other.example", 28, 0, {}},
      {"health, AAAA", no_strategy, "dns-health", "www.other.example", 28, 0, {"2001:db8::30"}},
      {"health, HTTPS", kept, "dns-health", "www.other.example", 65, 0, {"https 198.51.100.30 2001:db8::30"}},
      {"health, unknown name", no_strategy, "dns-health", "nowhere.example", 28, 3, {}},
      {"routed, AAAA, without the IPv6 rule and ipv4_only", neither, "dns", "intranet.corp.lan", 28, 0, {"fd00:20::15"}},
      {"routed without the IPv6 rule, HTTPS", no_ipv6_rule, "dns", "intranet.corp.lan", 65, 0,
       {"https 10.20.1.15 fd00:20::15"}},
      {"fake-IP server asked for HTTPS", https_to_fakeip, "dns", "www.shop.ru", 65, 2, {}},
  };
  for (const auto& c : cases) {
    Result<StandInConfig> config = load_stand_in_config(c.config);
    ASSERT_TRUE(config) << c.label << ": " << config.error().chain();
    DnsResponder responder(*config, table, "");
    const Answer answer = ask(responder, c.inbound, c.name, c.qtype);
    EXPECT_EQ(answer.rcode, c.rcode) << c.label;
    EXPECT_EQ(answer.addresses, c.addresses) << c.label;
  }
}

TEST(StandInResponder, EvaluatesTheRulesInOrder) {
  Result<StandInConfig> config = load_stand_in_config(product_config("corporate_without_dns"));
  ASSERT_TRUE(config) << config.error().chain();
  DnsResponder responder(*config, {{"site.example", {"93.184.216.34"}}, {"example.com", {"93.184.216.35"}}}, "");
  const struct {
    std::string_view inbound, name;
    std::uint16_t qtype;
    std::uint8_t rcode;
    std::vector<std::string> addresses;
  } cases[] = {
      {"dns", "www.shop.ru", 1, 0, {"198.19.0.2"}},          // a public zone: a fake address
      {"dns", "WWW.Shop.RU", 1, 0, {"198.19.0.2"}},          // names compare without case
      {"dns", "mail.shop.ru", 1, 0, {"198.19.0.3"}},         // the next name, the next address
      {"dns", "www.shop.ru", 28, 0, {}},                     // AAAA: an empty answer
      {"dns", "intranet.corp.lan", 1, 5, {}},                // corporate without corporate DNS: refused
      {"dns", "vpn.corp.lan", 1, 3, {}},                     // the VPN gateway from "public": not in the table
      {"dns", "site.example", 1, 0, {"198.19.0.4"}},         // a direct site
      {"dns", "x.site.example", 1, 3, {}},                   // beneath a site: "ordinary", not in the table
      {"dns-health", "example.com", 1, 0, {"93.184.216.35"}},  // the health listener: real answers
      {"dns-health", "www.shop.ru", 1, 3, {}},
      {"dns", "unrouted.example", 1, 3, {}},                 // dns.final
  };
  for (const auto& c : cases) {
    Answer answer = ask(responder, c.inbound, c.name, c.qtype);
    EXPECT_EQ(answer.rcode, c.rcode) << c.inbound << " " << c.name;
    EXPECT_EQ(answer.addresses, c.addresses) << c.inbound << " " << c.name;
  }
}

TEST(StandInResponder, HonoursLogicalRulesAndTheFakeAnswerKnob) {
  Result<StandInConfig> config = load_stand_in_config(product_config("two_corporate_groups"));
  ASSERT_TRUE(config) << config.error().chain();
  // The test takes the corporate rule to be the last one; the check for "type" below stops it if
  // the golden file ends with a plain rule.
  DnsRule& corporate = config->rules.back();
  ASSERT_NE(corporate.match.find("type"), nullptr);
  // rule_matches is called without a responder, so no earlier rule can decide the result. Both
  // names lie under b.lan, but the second also lies under w.b.lan, which the rule excludes.
  const DnsQuery inside{"dns", "host.b.lan", 1, std::nullopt};
  const DnsQuery carved_out{"dns", "host.w.b.lan", 1, std::nullopt};
  EXPECT_TRUE(rule_matches(corporate.match, inside));
  EXPECT_FALSE(rule_matches(corporate.match, carved_out));

  // The table is empty and the address is not one from the fake range, so it can only have come
  // from the knob.
  DnsResponder knobbed(*config, {}, "10.0.0.9");
  EXPECT_EQ(ask(knobbed, "dns", "www.shop.ru").addresses, std::vector<std::string>{"10.0.0.9"});
}

// A connection that the TUN takes in leaves by the outbound of the first route rule that matches its
// name (restored from its fake address) or its address.
TEST(StandInConfig, RoutesConnectionsByNameAndAddress) {
  Result<StandInConfig> config = load_stand_in_config(product_config("everything"));
  ASSERT_TRUE(config) << config.error().chain();
  const struct {
    std::string_view name;
    // Rows with a name leave this unset and rows with an address have an empty name, so each row
    // tests one kind of match. The two addresses differ only in their lowest byte, which shows
    // that a direct address does not cover its neighbour.
    std::optional<std::uint32_t> address;
    std::string_view action, outbound;
  } cases[] = {
      {"vpn1.corp.lan", {}, "route", "direct"},
      {"host.corp.lan", {}, "route", "corporate"},
      {"www.pub.corp.lan", {}, "route", "direct"},  // carved out of the corporate zone
      {"shop.ru", {}, "route", "direct"},
      {"elsewhere.example", {}, "reject", ""},
      {"", 0x09090909, "route", "direct"},  // a direct address
      {"", 0x09090908, "reject", ""},
  };
  for (const auto& c : cases) {
    const RouteRule* rule = route_connection(*config, DnsQuery{"domains", std::string(c.name), 1, c.address});
    // Null would mean that no rule matched; a rejected connection still has a rule, with an empty
    // outbound.
    ASSERT_NE(rule, nullptr) << c.name;
    EXPECT_EQ(rule->action, c.action) << c.name;
    EXPECT_EQ(rule->outbound, c.outbound) << c.name;
  }
  // Follows the tags from one object to the next: the "corporate" outbound names its resolver, and
  // that tag leads to the server's address.
  EXPECT_EQ(config->outbound("corporate")->bind_interface, "utun4");
  EXPECT_EQ(config->outbound("corporate")->resolver, "corporate-dns");
  EXPECT_EQ(config->server("corporate-dns")->address, "10.0.0.10");
}

TEST(StandInResponder, RecordsWhoAnsweredEachQuery) {
  Result<StandInConfig> config = load_stand_in_config(product_config("corporate_without_dns"));
  ASSERT_TRUE(config) << config.error().chain();
  // The process ID keeps test processes that run side by side apart; a file left by an earlier
  // process with the same ID is removed before logging starts.
  const std::filesystem::path file = std::filesystem::temp_directory_path() / fmt::format("queries-{}.log", ::getpid());
  std::filesystem::remove(file);
  {
    // The block ends the responder before the file is read back.
    DnsResponder responder(*config, {{"example.com", {"93.184.216.35"}}}, "", std::make_shared<QueryLog>(file));
    ask(responder, "dns", "www.shop.ru");
    ask(responder, "dns", "intranet.corp.lan");
    ask(responder, "dns-health", "example.com");
    ask(responder, "dns", std::string("bad\tname"));
  }
  Result<std::vector<QueryRecord>> records = read_query_log(file);
  // Removed before the assertion, so that a failed read leaves no file behind.
  std::filesystem::remove(file);
  ASSERT_TRUE(records) << records.error().chain();
  // Address and interface are filled only where a real server was asked; the fake-IP server and a
  // predefined answer leave them empty. The last number is the rcode, and the tab in the fourth
  // name is read back as "?".
  const std::vector<QueryRecord> expected = {
      {"dns", "www.shop.ru", 1, "virtual", "", "", 0},
      {"dns", "intranet.corp.lan", 1, "predefined", "", "", 5},
      {"dns-health", "example.com", 1, "public", "1.1.1.1", "en0", 0},
      {"dns", "bad?name", 1, "public", "1.1.1.1", "en0", 3},
  };
  EXPECT_EQ(*records, expected);
}

TEST(StandInResponder, AnswersFormErrForAnUnreadableQuestion) {
  Result<StandInConfig> config = load_stand_in_config(product_config("empty"));
  ASSERT_TRUE(config);
  DnsResponder responder(*config, {}, "");
  auto query = dns_guard::testing::make_query(7, "www.shop.ru");
  // Bytes 4 and 5 hold the question count, high byte first, so the header now promises two
  // questions while the message carries one.
  query[5] = 2;  // QDCOUNT 2
  const auto reply = responder.respond(query, "dns");
  // The reply is a bare header without the question, and the size must be right before the header
  // is parsed and dereferenced below.
  ASSERT_EQ(reply.size(), dns_guard::kDnsHeaderSize);
  EXPECT_EQ(dns_guard::parse_dns_header(reply)->rcode(), 1);
  // Two bytes are too short even for a query's header, yet the reply still has a full one.
  EXPECT_TRUE(responder.respond(std::vector<std::uint8_t>{1, 2}, "dns").size() == dns_guard::kDnsHeaderSize);
}

}  // namespace
}  // namespace brivel::sim::engine
