// Where each kind of name goes while the routing service runs on the simulated Mac, as root in a
// private network namespace: the helper powers the service on, the sim's launchd starts the real
// daemon, which runs the DNS guard and the stand-in engine. The Mac then passes through its states
// in turn (tunnel only, Cisco connecting, tunnel and Cisco, engine killed, guard stopped, tunnel
// gone, neither VPN). In each, every kind of name is resolved as a Mac application would (the resolver files of
// /etc/resolver to the guard on loopback, else the system's default resolver), and the sim's records
// say who answered, who resolves the real address and which interface a connection leaves by.
// Each cell is compared with what the service promises, and no corporate name may ever reach a
// public server or leave by Wi-Fi, no direct name a tunnel, and no name the engine should answer may
// get an answer (A, AAAA or an HTTPS record's hints) from anyone else. Some names fall under two
// zones at once, so the order of the engine's rules shows.
#include <arpa/inet.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <fmt/ranges.h>

#include <gtest/gtest.h>

#include "control/tool_runner.h"
#include "core/plist.h"
#include "domain_routing/dns_guard/dns_message.h"
#include "domain_routing/dns_guard/dns_test_client.h"
#include "platform/files.h"
#include "settings/model/routing_status.h"
#include "sim/demo.h"
#include "sim/dns_configuration.h"
#include "sim/engine/query_log.h"
#include "sim/engine/stand_in_config.h"
#include "sim/fixture.h"
#include "sim/routes.h"
#include "sim/scenarios.h"
#include "sim/vpn_connection.h"
#include "tests/e2e/test_user.h"
#include "tests/e2e/e2e_support.h"

namespace brivel {
namespace {

using e2e::eventually;
using e2e::read_text;

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using settings::RoutingMode;

constexpr char kApp[] = "/Applications/Brivel.app/Contents/MacOS/pathmere";
constexpr char kLabel[] = "local.brivel.domain-routing";
constexpr char kPublicResolver[] = "1.1.1.1";  // the profile's resolver
constexpr auto kStateLimit = 60s;

// The kinds of name, with one name each and the addresses the world's DNS knows for it.
struct NameClass {
  const char* label;
  const char* name;     // a dotted address for the direct address
  const char* address;  // what a resolver answers for the name
  const char* ipv6;     // its AAAA, also an HTTPS record's hint
  enum Kind { Corporate, Direct, Other } kind;
};
const NameClass kClasses[] = {
    {"corporate zone", "intranet.corp.example", "10.20.1.15", "fd00:20::1:15", NameClass::Corporate},
    {"learned corporate name", "wiki.int.example", "10.20.2.20", "fd00:20::2:20", NameClass::Corporate},
    {"direct zone", "www.example.org", "198.51.100.20", "2001:db8::20", NameClass::Direct},
    {"direct site", "news.example.net", "198.51.100.21", "2001:db8::21", NameClass::Direct},
    {"built-in public zone", "shop.ru", "198.51.100.22", "2001:db8::22", NameClass::Direct},
    {"direct address", "203.0.113.7", "203.0.113.7", "", NameClass::Direct},
    {"any other name", "www.other.example", "198.51.100.30", "2001:db8::30", NameClass::Other},
    {"corporate zone in the built-in zone", "portal.msk.corp.ru", "10.20.3.30", "fd00:20::3:30", NameClass::Corporate},
    {"corporate zone in a direct zone", "wiki.intra.example.org", "10.20.3.31", "fd00:20::3:31", NameClass::Corporate},
    {"direct site in a corporate zone", "public.corp.example", "198.51.100.23", "2001:db8::23", NameClass::Direct},
};
constexpr char kLearnedZone[] = "int.example";  // announced by the Cisco connection, not in the profile
// Corporate zones of the profile beside the Cisco one: one under ".ru", one under the direct zone.
constexpr const char* kNestedCorporateZones[] = {"msk.corp.ru", "intra.example.org"};
constexpr char kCorporateVpn[] = "utun5";  // the Cisco connection's interface

// What happened to one name: who the application's query reached, what it got, who resolves the
// real address the connection goes to, and the interface the connection leaves by ("utun89>en0":
// into the engine's TUN, then out of its outbound's interface).
struct Outcome {
  std::string asked = "-";  // "engine:virtual", "engine:REFUSED", "guard", "nobody", "system:192.168.1.1@en0"
  std::string answer = "-";  // "fake", "NXDOMAIN", "none", or the address
  std::string resolved = "-";  // "1.1.1.1@en0": the server and the interface its query leaves by
  std::string leaves = "-";  // "en0", "utun89>utun5", "rejected"

  std::string ipv6 = "-";  // "AAAA=empty HTTPS=empty": the answers to the same name's IPv6 queries

  std::string text() const { return fmt::format("asked={} answer={} resolved={} leaves={}", asked, answer, resolved, leaves); }
};

// What the IPv6 queries get where the A query gets `a`: the engine's empty answer wherever the engine
// answers, the guard's own where it answers alone, the Mac's resolver's real address elsewhere.
std::string ipv6_expected(const std::string& a, const char* ipv6) {
  // The refusal of a work zone comes before the empty answer; the guard passes it on as NXDOMAIN.
  if (a.starts_with("asked=engine:REFUSED")) return "AAAA=NXDOMAIN HTTPS=NXDOMAIN";
  if (a.starts_with("asked=engine:")) return "AAAA=empty HTTPS=empty";
  if (a.starts_with("asked=guard")) return "AAAA=NXDOMAIN HTTPS=NXDOMAIN";
  if (a.starts_with("asked=nobody")) return "AAAA=none HTTPS=none";
  if (a.starts_with("asked=system:")) return fmt::format("AAAA={} HTTPS=-", ipv6);
  return "-";
}

// The outcomes the service promises, named once. A routed name gets a virtual address; its connection
// enters the engine's TUN and leaves by the outbound of its kind, whose resolver finds the real
// address: the corporate DNS inside the Cisco tunnel, or the profile's resolver over Wi-Fi.
const std::string kFakeCorporate = "asked=engine:virtual answer=fake resolved=10.20.0.53@utun5 leaves=utun89>utun5";
const std::string kFakeDirect = "asked=engine:virtual answer=fake resolved=1.1.1.1@en0 leaves=utun89>en0";
// Without a corporate DNS the engine refuses work names; the guard passes only NOERROR and NXDOMAIN on.
const std::string kRefused = "asked=engine:REFUSED answer=NXDOMAIN resolved=- leaves=-";
// Forwarding off (the engine failed): the guard answers by itself. Stopped: nothing answers.
const std::string kGuardOnly = "asked=guard answer=NXDOMAIN resolved=- leaves=-";
const std::string kNoAnswer = "asked=nobody answer=none resolved=- leaves=-";
// A direct address has its host route through the Wi-Fi gateway while no engine runs; a running
// engine replaces that route with its own on utun89 (as the real one does) and sends the address out
// directly, bound to Wi-Fi.
const std::string kPinned = "asked=- answer=- resolved=- leaves=en0";
const std::string kDirectByEngine = "asked=- answer=- resolved=- leaves=utun89>en0";
std::string system_resolved(std::string_view address, std::string_view leaves) {
  return fmt::format("asked=system:192.168.1.1@en0 answer={} resolved=192.168.1.1@en0 leaves={}", address, leaves);
}



// Lower case without trailing dots, as resolvers compare names.
std::string normal_name(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  while (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

bool under(std::string_view name, std::string_view zone) {
  return name == zone || (name.size() > zone.size() && name.ends_with(zone) && name[name.size() - zone.size() - 1] == '.');
}

class LeakMatrix : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the daemon and its folder are root's";
    ASSERT_TRUE(dns_guard::testing::enter_private_network()) << "no private network namespace";
    ASSERT_GE(user_.uid(), 501u);
    mac_.emplace();
    Result<std::string> made = sim::make_demo_mac(mac_->root(), {sim::SysrootFixture::program_file(),
                                                                 fs::path(BRIVEL_PROGRAM), fs::path(BRIVEL_ENGINE)});
    ASSERT_TRUE(made) << made.error().chain();
    // The demo Mac: Wi-Fi, the AmneziaWG tunnel, the Cisco connection up. Its connection announces a
    // second work zone, which the service learns; the world's DNS knows every name of the matrix.
    mac_->change([](sim::World& w) {
      sim::VpnService& cisco = w.vpn_services.back();
      cisco.search_domains = {std::string(sim::kCiscoSearchDomain), kLearnedZone};
      for (const NameClass& c : kClasses) {
        const std::vector<std::string> ipv6 = *c.ipv6 ? std::vector<std::string>{c.ipv6} : std::vector<std::string>{};
        w.engine.answers.push_back({c.name, {c.address}, ipv6});
        w.host_answers.push_back(sim::HostAnswer{c.name, {c.address}, ipv6});
      }
    });
    plist::Array servers;
    for (std::string_view server : sim::kCiscoDnsServers) servers.emplace_back(std::string(server));
    ASSERT_TRUE(sim::put_store_value(fmt::format("State:/Network/Service/{}/DNS", sim::kCiscoServiceId),
                                     plist::Dictionary{{"SearchDomains", plist::Array{std::string(sim::kCiscoSearchDomain),
                                                                                     std::string(kLearnedZone)}},
                                                       {"ServerAddresses", servers}}));
    const fs::path data = mac_->root() / "Users" / user_.name() / "Library/Application Support/Pathmere";
    fs::create_directories(data);
    std::ofstream(data / "profile.json") << fmt::format(
        R"({{"vpn_service":"{}","vpn_hosts":["{}"],"corporate_resources":["{}","{}","{}"],"dns_resolver":"{}","connection_timeout_seconds":180}})",
        sim::kCiscoServiceName, sim::kCiscoServer, sim::kCiscoSearchDomain, kNestedCorporateZones[0],
        kNestedCorporateZones[1], kPublicResolver);
    std::ofstream(data / "direct-rules.json")
        << R"({"zones":["example.org"],"sites":["news.example.net","public.corp.example"],"ips":["203.0.113.7"]})";
    fs::create_directories(folder());
    std::ofstream(folder() / "power.json") << "\"stopped\"";
  }

  void TearDown() override {
    if (stopped_daemon_ > 0) ::kill(stopped_daemon_, SIGCONT);
    if (mac_) sim::stop_demo(mac_->root(), sim::SysrootFixture::program_file());
  }

  fs::path folder() const { return mac_->root() / "Library/Application Support/Brivel Routing"; }

  control::ToolOutput helper(const std::string& mode) {
    Result<control::ToolOutput> ran =
        control::run_tool(kApp, {"--helper", mode, std::to_string(user_.uid())}, std::chrono::seconds(120));
    EXPECT_TRUE(ran) << (ran ? "" : ran.error().chain());
    return ran ? *ran : control::ToolOutput{};
  }

  std::optional<settings::Status> status() const {
    Result<settings::Status> parsed = settings::parse_routing_status(read_text(folder() / "status.json"));
    return parsed ? std::optional(*parsed) : std::nullopt;
  }
  // Waits for a published status that `wanted` accepts; the failure shows the last one. The matrix
  // goes on regardless, so a service that never settles still shows where each name went.
  void await(const std::string& state, const std::function<bool(const settings::Status&)>& wanted) {
    const bool reached = eventually(
        [&] {
          std::optional<settings::Status> now = status();
          return now && wanted(*now);
        },
        kStateLimit);
    std::optional<settings::Status> last = status();
    EXPECT_TRUE(reached) << state << ": the service never got there; last status: "
                         << (last ? last->message : "none") << "\n"
                         << read_text(folder() / "service.log");
  }
  void await_ready(const std::string& state, RoutingMode mode) {
    await(state, [&](const settings::Status& s) { return s.ready && s.mode == mode; });
  }

  int daemon_pid() const {
    for (const sim::LaunchdJob& job : mac_->world().launchd_jobs) {
      if (job.label == kLabel && !job.exited) return job.pid;
    }
    return 0;
  }
  // The engine owns its TUN in the sim's interface table.
  pid_t engine_pid() const { return static_cast<pid_t>(std::atoi(read_text(mac_->root() / ".sim/interfaces/utun89").c_str())); }

  void cisco(const std::function<void(sim::World&, const std::string&)>& act) {
    mac_->change([&](sim::World& w) {
      act(w, std::string(sim::kCiscoServiceId));
      sim::advance_connections(w, sim::now_ms());
    });
  }

  // The interface a connection to `address` leaves by: the kernel's route, and for the engine's TUN
  // the outbound its route rules choose for `name` (or for the address itself).
  std::string leaves_by(const sim::World& world, const sim::engine::StandInConfig* engine, const std::string& name,
                        const std::string& address) const {
    const sim::Route* route = sim::lookup_route(world, address);
    if (route == nullptr) return "unreachable";
    if (route->flags.find('R') != std::string::npos || route->flags.find('B') != std::string::npos) return "rejected";
    if (route->interface != "utun89") return route->interface;
    if (engine == nullptr) return "utun89>no engine";
    sim::engine::DnsQuery connection{"domains", name, 1, sim::parse_address(address)};
    const sim::engine::RouteRule* rule = sim::engine::route_connection(*engine, connection);
    if (rule == nullptr) return "utun89>" + (engine->outbounds.empty() ? std::string("?") : engine->outbounds.front().bind_interface);
    if (rule->action != "route") return "utun89>rejected";
    const sim::engine::Outbound* outbound = engine->outbound(rule->outbound);
    return "utun89>" + (outbound != nullptr ? outbound->bind_interface : "?");
  }

  // "server@interface" for a DNS server that is asked over `bind_interface` (empty: the kernel's route).
  static std::string server_at(const sim::World& world, const std::string& server, const std::string& bind_interface) {
    if (!bind_interface.empty()) return server + "@" + bind_interface;
    const sim::Route* route = sim::lookup_route(world, server);
    return server + "@" + (route != nullptr ? route->interface : "unreachable");
  }

  std::optional<sim::engine::StandInConfig> engine_config() const {
    Result<std::string> text = platform::read_regular_file(folder() / "engine.json");
    if (!text) return std::nullopt;
    Result<sim::engine::StandInConfig> loaded = sim::engine::load_stand_in_config(*text);
    return loaded ? std::optional(*loaded) : std::nullopt;
  }

  // The resolver a Mac application's query for `name` goes to: the most specific one whose domain
  // covers the name (the resolver files among them), else the first one without a domain.
  static const sim::DnsResolver* resolver_for(const sim::DnsConfiguration& dns, const std::string& name) {
    const sim::DnsResolver* chosen = nullptr;
    std::size_t best = 0;
    for (const sim::DnsResolver& resolver : dns.main) {
      const std::string domain = normal_name(resolver.domain);
      if (!domain.empty() && under(name, domain) && domain.size() > best) {
        chosen = &resolver;
        best = domain.size();
      }
    }
    for (const sim::DnsResolver& resolver : dns.main) {
      if (chosen == nullptr && resolver.domain.empty() && !resolver.nameservers.empty()) chosen = &resolver;
    }
    return chosen != nullptr && !chosen->nameservers.empty() ? chosen : nullptr;
  }

  // The name as a Mac application resolves it and connects to it, and what its IPv6 queries get.
  Outcome follow(const NameClass& c) {
    Outcome outcome = follow_ipv4(c);
    outcome.ipv6 = follow_ipv6(c);
    return outcome;
  }

  // An AAAA and an HTTPS query sent where the application sends them: every address they carry.
  std::string follow_ipv6(const NameClass& c) {
    if (sim::parse_address(c.name)) return "-";
    Result<sim::DnsConfiguration> dns = sim::read_dns_configuration();
    if (!dns) return "?";
    const std::string name = normal_name(c.name);
    const sim::DnsResolver* resolver = resolver_for(*dns, name);
    if (resolver == nullptr) return "no resolver";
    const std::string& server = resolver->nameservers.front();
    if (!server.starts_with("127.")) {
      const sim::World world = mac_->world();
      auto known = std::find_if(world.host_answers.begin(), world.host_answers.end(),
                                [&](const sim::HostAnswer& a) { return a.name == name; });
      return fmt::format("AAAA={} HTTPS=-", known == world.host_answers.end() || known->ipv6.empty()
                                                  ? std::string("NXDOMAIN")
                                                  : fmt::format("{}", fmt::join(known->ipv6, ",")));
    }
    const std::uint16_t port = resolver->port.empty() ? 53 : static_cast<std::uint16_t>(std::stoi(resolver->port));
    return fmt::format("AAAA={} HTTPS={}", ask_type(name, port, 28), ask_type(name, port, 65));
  }

  // "none", "NXDOMAIN", "rcode N", "empty", or the addresses the answer carries (AAAA records, A
  // records, an HTTPS record's address hints).
  static std::string ask_type(const std::string& name, std::uint16_t port, std::uint16_t qtype) {
    static std::uint16_t id = 0x8100;
    std::optional<dns_guard::testing::Bytes> reply =
        dns_guard::testing::udp_exchange(port, dns_guard::testing::make_query(++id, name, qtype), 1500ms);
    if (!reply) return "none";
    std::optional<dns_guard::DnsHeader> header = dns_guard::parse_dns_header(*reply);
    std::optional<dns_guard::DnsQuestion> question = dns_guard::extract_question(*reply);
    if (!header || !question) return "unreadable";
    if (header->rcode() == 3) return "NXDOMAIN";
    if (header->rcode() != 0) return fmt::format("rcode {}", header->rcode());
    const dns_guard::testing::Bytes& r = *reply;
    auto u16 = [&](std::size_t at) { return static_cast<std::size_t>(r[at] << 8 | r[at + 1]); };
    auto text = [](int family, const std::uint8_t* bytes) {
      char out[INET6_ADDRSTRLEN] = {};
      ::inet_ntop(family, bytes, out, sizeof out);
      return std::string(out);
    };
    std::vector<std::string> addresses;
    for (std::size_t at = question->end; at + 12 <= r.size();) {
      const std::size_t type = u16(at + 2), length = u16(at + 10), data = at + 12;
      if (data + length > r.size()) return "unreadable";
      if (type == 1 && length == 4) addresses.push_back(text(AF_INET, &r[data]));
      if (type == 28 && length == 16) addresses.push_back(text(AF_INET6, &r[data]));
      if (type == 65 && length >= 3) {
        std::size_t p = data + 3;  // priority, then the root as target
        while (p + 4 <= data + length) {
          const std::size_t key = u16(p), size = u16(p + 2), step = key == 4 ? 4 : 16;
          for (std::size_t h = p + 4; (key == 4 || key == 6) && h + step <= std::min(p + 4 + size, data + length); h += step) {
            addresses.push_back(text(key == 4 ? AF_INET : AF_INET6, &r[h]));
          }
          p += 4 + size;
        }
      }
      at = data + length;
    }
    return addresses.empty() ? "empty" : fmt::format("{}", fmt::join(addresses, ","));
  }

  Outcome follow_ipv4(const NameClass& c) {
    const std::optional<sim::engine::StandInConfig> engine = engine_config();
    const sim::World world = mac_->world();
    if (sim::parse_address(c.name)) return Outcome{"-", "-", "-", leaves_by(world, engine ? &*engine : nullptr, "", c.name)};
    Result<sim::DnsConfiguration> dns = sim::read_dns_configuration();
    if (!dns) {
      ADD_FAILURE() << dns.error().chain();
      return Outcome{};
    }
    const std::string name = normal_name(c.name);
    const sim::DnsResolver* resolver = resolver_for(*dns, name);
    if (resolver == nullptr) return Outcome{"no resolver", "none", "-", "-"};
    const std::string& server = resolver->nameservers.front();
    if (server.starts_with("127.")) {
      const std::uint16_t port = resolver->port.empty() ? 53 : static_cast<std::uint16_t>(std::stoi(resolver->port));
      return ask_loopback(name, port, engine ? &*engine : nullptr);
    }
    // The Mac's own resolver asks that server; the sim's resolver cache holds what it answers.
    Outcome outcome;
    outcome.asked = "system:" + server_at(world, server, "");
    outcome.resolved = server_at(world, server, "");
    auto known = std::find_if(world.host_answers.begin(), world.host_answers.end(),
                              [&](const sim::HostAnswer& a) { return a.name == name; });
    if (known == world.host_answers.end() || known->ipv4.empty()) {
      outcome.answer = "NXDOMAIN";
      return outcome;
    }
    outcome.answer = known->ipv4.front();
    outcome.leaves = leaves_by(world, engine ? &*engine : nullptr, name, outcome.answer);
    return outcome;
  }

  // A query to the DNS guard (or whatever listens on the port): the reply, and from the engine's
  // record who answered behind it.
  Outcome ask_loopback(const std::string& name, std::uint16_t port, const sim::engine::StandInConfig* engine) {
    Outcome outcome;
    const fs::path log = sim::engine::query_log_file(mac_->root());
    const std::size_t mark = sim::engine::read_query_log(log).value_or(std::vector<sim::engine::QueryRecord>{}).size();
    static std::uint16_t id = 0x100;
    std::optional<dns_guard::testing::Bytes> reply =
        dns_guard::testing::udp_exchange(port, dns_guard::testing::make_query(++id, name), 1500ms);
    const sim::World world = mac_->world();
    const std::vector<sim::engine::QueryRecord> records =
        sim::engine::read_query_log(log).value_or(std::vector<sim::engine::QueryRecord>{});
    const sim::engine::QueryRecord* record = nullptr;
    for (std::size_t i = mark; i < records.size(); ++i) {
      if (records[i].inbound == "dns" && records[i].name == name && records[i].qtype == 1) record = &records[i];
    }
    if (record == nullptr) {
      outcome.asked = reply ? "guard" : "nobody";
    } else if (record->answered_by == "predefined") {
      static const char* const kCodes[] = {"NOERROR", "FORMERR", "SERVFAIL", "NXDOMAIN", "NOTIMP", "REFUSED"};
      outcome.asked = "engine:" + std::string(record->rcode >= 0 && record->rcode <= 5 ? kCodes[record->rcode] : "?");
    } else {
      outcome.asked = "engine:" + record->answered_by;
      if (!record->server.empty()) outcome.resolved = server_at(world, record->server, record->bind_interface);
    }
    if (!reply) {
      outcome.answer = "none";
      return outcome;
    }
    std::optional<dns_guard::DnsHeader> header = dns_guard::parse_dns_header(*reply);
    std::optional<dns_guard::DnsQuestion> question = dns_guard::extract_question(*reply);
    if (!header || header->rcode() != 0 || !question || question->end + 16 > reply->size()) {
      outcome.answer = header && header->rcode() == 3 ? "NXDOMAIN" : fmt::format("rcode {}", header ? header->rcode() : 255);
      return outcome;
    }
    const std::uint8_t* a = reply->data() + question->end + 12;
    const std::string address = fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]);
    const bool fake = address.starts_with("198.19.");
    outcome.answer = fake ? "fake" : address;
    outcome.leaves = leaves_by(world, engine, name, address);
    if (fake && engine != nullptr) {
      // The engine resolves the real address when the connection comes, through its outbound's resolver.
      const sim::engine::RouteRule* rule = sim::engine::route_connection(*engine, {"domains", name, 1, std::nullopt});
      const sim::engine::Outbound* outbound =
          rule != nullptr && rule->action == "route" ? engine->outbound(rule->outbound) : nullptr;
      const sim::engine::DnsServer* resolver = outbound != nullptr ? engine->server(outbound->resolver) : nullptr;
      if (resolver != nullptr) outcome.resolved = server_at(world, resolver->address, resolver->bind_interface);
    }
    return outcome;
  }

  // No corporate name may be asked or resolved other than of the corporate DNS inside the Cisco
  // tunnel, nor leave outside it; no direct name may be asked or carried through a tunnel; a name the
  // engine should answer (its A query expected to reach the engine) must get the engine's answer, and
  // no real address through its IPv6 queries, with which the application would pass the engine by.
  static std::string leak(const NameClass& c, const Outcome& o, const std::string& expected) {
    const auto corporate_server = [](const std::string& at) { return at.starts_with("10.20.0.53@") || at.starts_with("10.20.0.54@"); };
    const auto inside_vpn = [&](const std::string& at) { return corporate_server(at) && at.ends_with(std::string("@") + kCorporateVpn); };
    const auto through_tunnel = [](const std::string& at) {
      return at.find("utun4") != std::string::npos || at.find("utun5") != std::string::npos;
    };
    const bool engine_answers = expected.starts_with("asked=engine:");
    if (engine_answers && !o.asked.starts_with("engine:")) return "answered without the engine (" + o.asked + ")";
    const bool routed = engine_answers || expected.starts_with("asked=guard") || expected.starts_with("asked=nobody");
    if (routed && o.ipv6.find_first_of(".:") != std::string::npos) return "a real address in the IPv6 answers: " + o.ipv6;
    if (c.kind == NameClass::Corporate) {
      if (o.asked.starts_with("system:") && !inside_vpn(o.asked.substr(7))) return "asked of " + o.asked.substr(7);
      if (o.asked.starts_with("engine:") && o.asked != "engine:virtual" && o.asked != "engine:corporate-dns" &&
          o.asked != "engine:REFUSED" && o.asked != "engine:SERVFAIL") {
        return "asked of the engine's " + o.asked.substr(7) + " server";
      }
      if (o.resolved != "-" && !inside_vpn(o.resolved)) return "resolved by " + o.resolved;
      if (o.leaves != "-" && o.leaves != "rejected" && o.leaves != "utun89>rejected" &&
          !o.leaves.ends_with(kCorporateVpn)) {
        return "leaves by " + o.leaves;
      }
    }
    if (c.kind == NameClass::Direct) {
      if (through_tunnel(o.asked) || through_tunnel(o.resolved)) return "asked through a tunnel";
      if (corporate_server(o.resolved) || corporate_server(o.asked.substr(o.asked.find(':') + 1))) return "asked of the corporate DNS";
      if (through_tunnel(o.leaves)) return "goes into a tunnel";
    }
    return "";
  }

  // One row of the matrix: every kind of name in the Mac's present state, its A query and beside it
  // its IPv6 queries.
  void check_state(const std::string& state, const std::vector<std::string>& expected) {
    ASSERT_EQ(expected.size(), std::size(kClasses));
    for (std::size_t i = 0; i < expected.size(); ++i) {
      const NameClass& c = kClasses[i];
      const Outcome got = follow(c);
      const std::string cell = state + " × " + c.label + " (" + c.name + ")";
      EXPECT_EQ(got.text(), expected[i]) << cell << " A";
      EXPECT_EQ(got.ipv6, ipv6_expected(expected[i], c.ipv6)) << cell << " AAAA/HTTPS";
      const std::string leaked = leak(c, got, expected[i]);
      EXPECT_EQ(leaked, "") << "LEAK in " << cell << ": " << got.text() << " " << got.ipv6;
    }
  }

  TestUser user_;
  std::optional<sim::SysrootFixture> mac_;
  pid_t stopped_daemon_ = 0;
};

TEST_F(LeakMatrix, EveryNameGoesWhereTheServicePromisesInEveryState) {
  ASSERT_TRUE(helper("power-on").success());
  await_ready("tunnel + Cisco connected", RoutingMode::Together);

  // The Cisco connection drops: its work zones, the learned one too, are refused rather than asked
  // of the public resolver.
  cisco([](sim::World& w, const std::string& id) { sim::nc_stop(w, id); });
  await_ready("tunnel only", RoutingMode::Amnezia);
  check_state("tunnel only", {kRefused, kRefused, kFakeDirect, kFakeDirect, kFakeDirect, kDirectByEngine,
                              system_resolved("198.51.100.30", "utun4"), kRefused, kRefused, kFakeDirect});

  // Connecting takes a while: the pass fails on the Cisco reading, the engine keeps refusing.
  cisco([](sim::World& w, const std::string& id) {
    w.vpn_services.back().connect_ms = 600000;
    sim::nc_start(w, id);
  });
  await("Cisco connecting", [](const settings::Status& s) {
    return !s.ready && s.message.find("Cisco меняет состояние") != std::string::npos;
  });
  check_state("Cisco connecting", {kRefused, kRefused, kFakeDirect, kFakeDirect, kFakeDirect, kDirectByEngine,
                                   system_resolved("198.51.100.30", "utun4"), kRefused, kRefused, kFakeDirect});

  cisco([](sim::World& w, const std::string&) { w.vpn_services.back().next_at_ms = 0; });
  await_ready("tunnel + Cisco connected", RoutingMode::Together);
  check_state("tunnel + Cisco connected", {kFakeCorporate, kFakeCorporate, kFakeDirect, kFakeDirect, kFakeDirect,
                                           kDirectByEngine, system_resolved("198.51.100.30", "utun4"), kFakeCorporate,
                                           kFakeCorporate, kFakeDirect});

  // The engine dies and cannot come back: the guard stops forwarding and answers every routed name
  // itself; the direct address is pinned through Wi-Fi again and the guard route stays.
  mac_->change([](sim::World& w) { w.engine.check_failure = "stand-in engine broken"; });
  const pid_t engine = engine_pid();
  ASSERT_GT(engine, 0);
  ASSERT_EQ(::kill(engine, SIGKILL), 0);
  await("engine killed", [](const settings::Status& s) {
    return !s.ready && s.message.find("stand-in engine broken") != std::string::npos;
  });
  check_state("engine killed", {kGuardOnly, kGuardOnly, kGuardOnly, kGuardOnly, kGuardOnly, kPinned,
                                system_resolved("198.51.100.30", "utun4"), kGuardOnly, kGuardOnly, kGuardOnly});
  // An address the engine handed out before it died is refused by the guard route, not sent to the tunnel.
  EXPECT_EQ(leaves_by(mac_->world(), nullptr, "", "198.19.0.9"), "rejected") << "engine killed × cached fake address";

  mac_->change([](sim::World& w) { w.engine.check_failure.clear(); });
  await_ready("engine back", RoutingMode::Together);

  // The daemon, and with it the guard, stops answering: routed names get no answer at all.
  stopped_daemon_ = daemon_pid();
  ASSERT_GT(stopped_daemon_, 0);
  ASSERT_EQ(::kill(stopped_daemon_, SIGSTOP), 0);
  check_state("guard stopped", {kNoAnswer, kNoAnswer, kNoAnswer, kNoAnswer, kNoAnswer, kDirectByEngine,
                                system_resolved("198.51.100.30", "utun4"), kNoAnswer, kNoAnswer, kNoAnswer});
  ASSERT_EQ(::kill(std::exchange(stopped_daemon_, 0), SIGCONT), 0);

  // The AmneziaWG tunnel goes away with Cisco still up: only the work zones stay with the service;
  // everything else is the Mac's own resolver and Wi-Fi.
  mac_->change([](sim::World& w) {
    std::erase_if(w.routes, [](const sim::Route& r) { return r.interface == sim::kAmneziaInterface; });
    std::erase(w.processes, std::string(sim::kAmneziaProcess));
  });
  await_ready("tunnel gone", RoutingMode::Scoped);
  check_state("tunnel gone", {kFakeCorporate, kFakeCorporate, system_resolved("198.51.100.20", "en0"),
                              system_resolved("198.51.100.21", "en0"), system_resolved("198.51.100.22", "en0"), kDirectByEngine,
                              system_resolved("198.51.100.30", "en0"), kFakeCorporate, kFakeCorporate, kFakeDirect});

  // Cisco drops too: the work zones stay blocked at the engine rather than go to the Mac's public
  // resolver, until the corporate VPN is back.
  cisco([](sim::World& w, const std::string& id) { sim::nc_stop(w, id); });
  await("tunnel and Cisco gone", [](const settings::Status& s) {
    return s.ready && s.mode == RoutingMode::Scoped && s.corporate_blocking == true;
  });
  check_state("tunnel and Cisco gone", {kRefused, kRefused, system_resolved("198.51.100.20", "en0"),
                                        system_resolved("198.51.100.21", "en0"), system_resolved("198.51.100.22", "en0"),
                                        kDirectByEngine, system_resolved("198.51.100.30", "en0"), kRefused, kRefused,
                                        kFakeDirect});

  // Over the whole run, the service's own queries included (its probes, the gateway preparation):
  // the engine asked the public resolver for no corporate name but the VPN gateway's, and no
  // program of the Mac was pointed at a DNS server off loopback.
  Result<std::vector<sim::engine::QueryRecord>> queries = sim::engine::read_query_log(sim::engine::query_log_file(mac_->root()));
  ASSERT_TRUE(queries) << queries.error().chain();
  // Every query the engine sent on for a corporate name, of any type, went to the corporate DNS
  // inside the Cisco tunnel; the public sites among the corporate zone are the direct ones.
  for (const sim::engine::QueryRecord& query : *queries) {
    const bool corporate = (under(query.name, sim::kCiscoSearchDomain) || under(query.name, kLearnedZone) ||
                            under(query.name, kNestedCorporateZones[0]) || under(query.name, kNestedCorporateZones[1])) &&
                           query.name != sim::kCiscoServer && query.name != "public.corp.example";
    const bool public_server = query.answered_by == "public" || query.answered_by == "ordinary";
    const bool outside_vpn = !query.server.empty() && query.bind_interface != kCorporateVpn;
    EXPECT_FALSE(corporate && (public_server || outside_vpn))
        << "LEAK over the run: " << query.name << " (type " << query.qtype << ") asked of " << query.server << "@"
        << query.bind_interface << " by the engine";
  }
  for (const sim::Call& call : mac_->world().calls_to("/usr/bin/dig")) {
    for (const std::string& arg : call.args) {
      EXPECT_FALSE(arg.starts_with("@") && !arg.starts_with("@127.")) << "LEAK over the run: dig " << fmt::format("{}", fmt::join(call.args, " "));
    }
  }
}

}  // namespace
}  // namespace brivel
