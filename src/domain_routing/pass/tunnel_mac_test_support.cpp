/*
 * Builds a simulated Mac with an AmneziaWG tunnel, runs evaluation passes on it and takes a
 * comparable snapshot of what they leave. make_tunnel_mac comes first; a test may then alter the
 * world by moving the tunnel or switching Cisco, and drives the service with pass_until_ready.
 * mac_result gathers the routes, packet filter, files and journal, which expect_consistent checks
 * against each other and clean_result produces as a reference. The snapshot reads partly from the
 * fixture and partly through mapped system paths, so the fixture passed in must be the current
 * sysroot.
 */
#include "domain_routing/pass/tunnel_mac_test_support.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <tuple>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/json.h"
#include "core/plist.h"
#include "domain_routing/engine/engine_supervisor.h"
#include "domain_routing/routing_folder.h"
#include "domain_routing/service/direct_host_routes.h"
#include "domain_routing/service/resolver_files.h"
#include "domain_routing/service/virtual_guard.h"
#include "network/dynamic_store.h"
#include "platform/system_path.h"
#include "platform/test_sysroot.h"
#include "profiles/profile_store.h"
#include "sim/pf.h"
#include "sim/scenarios.h"
#include "transaction/journal_store.h"

namespace brivel::domain_routing::pass::test_mac {
namespace {

using namespace std::chrono_literals;

// A file that can't be opened reads as an empty string, so callers that must tell absent from
// empty check for existence first.
std::string read_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Creates the folder as well, so a caller can write into it at once.
std::filesystem::path data_dir() {
  Result<std::filesystem::path> data = profiles::locate_user_data_dir(::getuid());
  EXPECT_TRUE(data) << data.error().chain();
  std::filesystem::create_directories(*data);
  return *data;
}

// Shared by the code that plants the override and the code that looks for it, so both mean the
// same store entry.
std::string cisco_setup_key() { return fmt::format("Setup:/Network/Service/{}/DNS", sim::kCiscoServiceId); }

}  // namespace

void write_direct_rules(std::string_view json) {
  std::ofstream(data_dir() / "direct-rules.json", std::ios::trunc) << json;
}

// Fills the world first, then the store, the control socket and the files. A failed assertion
// returns from this function only, so the calling test goes on unless it checks for that itself.
void make_tunnel_mac(sim::SysrootFixture& mac, const TunnelMac& setup, const std::string& engine_program) {
  mac.change([&](sim::World& w) {
    sim::add_base_system(w);
    sim::add_wifi(w);
    sim::add_amnezia_tunnel(w, setup.amnezia_interface);
    w.engine.answers = {{"example.com", {"93.184.215.14"}}};
    if (setup.cisco != Cisco::None) {
      sim::add_amnezia_firewall(w);
      if (setup.cisco == Cisco::Connected) {
        sim::add_cisco_connected(w);
      } else {
        sim::add_cisco_disconnected(w);
      }
      // back() is the service added just above. Its remote address is also the engine's answer for
      // the gateway's name, so the profile's host and the service lead to the same address.
      w.vpn_services.back().remote_address = std::string(sim::kCiscoServerAddress);
      w.engine.answers.push_back({std::string(sim::kCiscoServer), {std::string(sim::kCiscoServerAddress)}});
      // The client's own route to its gateway is gone: the tunnel would take it.
      std::erase_if(w.routes, [](const sim::Route& r) { return r.destination == sim::kCiscoServerAddress; });
    }
  });
  ASSERT_TRUE(sim::publish_wifi_store());
  mac.start_amnezia_socket(setup.amnezia_interface);
  // The folder must exist before the engine program and the learned zones are written into it.
  std::filesystem::create_directories(routing_file_on_disk("."));
  platform::place_build_program(engine_program, routing_file_on_disk(engine::kEngineProgramFile));
  const std::string vpn_hosts = setup.cisco != Cisco::None ? fmt::format("[\"{}\"]", sim::kCiscoServer) : "[]";
  std::ofstream(data_dir() / "profile.json", std::ios::trunc)
      << "{\"vpn_service\":null,\"vpn_hosts\":" << vpn_hosts
      << ",\"corporate_resources\":[],\"dns_resolver\":\"1.1.1.1\",\"connection_timeout_seconds\":180}";
  if (!setup.direct_rules_json.empty()) write_direct_rules(setup.direct_rules_json);
  if (!setup.learned_zones.empty()) {
    // Keyed by the profile's service (none) and VPN hosts, as compact JSON text.
    std::string zones;
    // The comma goes before every zone but the first: zones a.example and b.example become
    // "a.example","b.example".
    for (const std::string& zone : setup.learned_zones) zones += fmt::format("{}\"{}\"", zones.empty() ? "" : ",", zone);
    // The key is itself JSON text inside a JSON string, so the quotes around the host are escaped.
    // Without Cisco and with the zone a.example, the file reads {"[null,[]]":["a.example"]}; its
    // null and host list have to match vpn_service and vpn_hosts in the profile written above.
    const std::string hosts = setup.cisco != Cisco::None ? fmt::format(R"(\"{}\")", sim::kCiscoServer) : "";
    std::ofstream(routing_file_on_disk("learned.json")) << fmt::format(R"({{"[null,[{}]]":[{}]}})", hosts, zones);
  }
  if (setup.cisco != Cisco::None) {
    // Only a connected service has its state in the store, while the client's override below is
    // planted for a disconnected one too.
    if (setup.cisco == Cisco::Connected) {
      ASSERT_TRUE(sim::publish_cisco_store());
    }
    // The client's own DNS override, which the service takes away while it holds the corporate DNS.
    ASSERT_TRUE(sim::put_store_value(cisco_setup_key(),
                                     plist::Dictionary{{"ServerAddresses", plist::Array{std::string("8.8.8.8")}}}));
  }
}

void move_tunnel(sim::SysrootFixture& mac, const std::string& interface) {
  mac.start_amnezia_socket(interface);
  mac.change([&](sim::World& w) {
    std::string old;
    // The old interface is recognised by the lower half route, so the caller needn't name it.
    for (const sim::Route& r : w.routes) {
      if (r.destination == "0.0.0.0/1") old = r.interface;
    }
    // Drops every route over the old interface, including host routes added after the Mac was
    // built; only the tunnel's own three come back. The two /1 routes together cover all IPv4
    // addresses and, being more specific, win over a default route without replacing it.
    std::erase_if(w.routes, [&](const sim::Route& r) { return r.interface == old; });
    std::erase_if(w.interfaces, [&](const sim::NetworkInterface& i) { return i.name == old; });
    const std::string address(sim::kAmneziaAddress);
    w.routes.push_back(sim::Route{"0.0.0.0/1", address, "UGSc", interface, ""});
    w.routes.push_back(sim::Route{address, address, "UH", interface, ""});
    w.routes.push_back(sim::Route{"128.0.0.0/1", address, "UGSc", interface, ""});
    w.interfaces.push_back(sim::NetworkInterface{interface, 1420, address, "0xffffffff"});
  });
}

// Only marks the service and its next state; the simulation carries the change out later. A world
// without the Cisco service is left unchanged.
void connect_cisco(sim::World& world) {
  for (sim::VpnService& service : world.vpn_services) {
    if (service.id != sim::kCiscoServiceId) continue;
    service.status = "Connecting";
    service.next_status = "Connected";
    service.next_at_ms = 0;
  }
}

void disconnect_cisco(sim::World& world) {
  for (sim::VpnService& service : world.vpn_services) {
    if (service.id != sim::kCiscoServiceId) continue;
    service.status = "Disconnecting";
    service.next_status = "Disconnected";
    service.next_at_ms = 0;
  }
}

// Sorted lists and maps keep the order in which routes and files were made out of the comparison,
// so two Macs that reached the same state by different paths compare equal.
MacResult mac_result(const sim::SysrootFixture& mac) {
  MacResult result;
  const sim::World world = mac.world();
  result.routes = world.routes;
  std::sort(result.routes.begin(), result.routes.end(), [](const sim::Route& a, const sim::Route& b) {
    return std::tie(a.destination, a.interface, a.gateway, a.flags) <
           std::tie(b.destination, b.interface, b.gateway, b.flags);
  });
  result.pf = world.pf;
  result.hosts = read_text(platform::system_path(std::filesystem::path("/etc/hosts")));
  const std::filesystem::path resolvers = platform::system_path(std::filesystem::path(service::kResolverFolder));
  std::error_code ec;
  // With the error code, a folder that doesn't exist yields no entries instead of an exception.
  for (const auto& entry : std::filesystem::directory_iterator(resolvers, ec)) {
    result.resolver_files[entry.path().filename().string()] = read_text(entry.path());
  }
  for (std::string_view name : {service::kDirectIpsFile, service::kResolversFile, engine::kVirtualGuardFile,
                                engine::kScopedRoutesFile}) {
    const std::filesystem::path file = routing_file_on_disk(name);
    // Absent files get no entry, so a journal that was removed differs from one that was left
    // empty.
    if (std::filesystem::exists(file)) result.routing_files[std::string(name)] = read_text(file);
  }
  Result<std::filesystem::path> folder = transaction::journal_dir(::getuid());
  if (folder) {
    Result<std::optional<settings::Journal>> journal = transaction::read_journal(*folder);
    EXPECT_TRUE(journal) << journal.error().chain();
    // Without an open journal the phase stays unset and the route list empty.
    if (journal && *journal) {
      result.journal_phase = (*journal)->phase;
      result.journal_routes = (*journal)->routes;
      std::sort(result.journal_routes.begin(), result.journal_routes.end());
    }
  }
  Result<std::optional<plist::Value>> setup = network::copy_store_value(cisco_setup_key());
  // A failed read counts as no override, just as an absent entry does.
  result.cisco_dns_override = setup && *setup;
  return result;
}

// Collects the addresses from the switch journal and the direct host journal, then compares them
// with the routing table in both directions.
void expect_consistent(const sim::SysrootFixture& mac, const std::set<std::string>& own) {
  const MacResult now = mac_result(mac);
  std::set<std::string> journaled(now.journal_routes.begin(), now.journal_routes.end());
  if (auto file = now.routing_files.find(std::string(service::kDirectIpsFile)); file != now.routing_files.end()) {
    Result<service::DirectHostJournal> direct = service::parse_direct_host_journal(file->second);
    EXPECT_TRUE(direct) << direct.error().chain();
    if (direct) {
      for (const auto& [address, route] : *direct) journaled.insert(address.text());
    }
  }
  std::set<std::string> pinned;
  for (const sim::Route& r : now.routes) {
    // The flags are compared as a whole, so only static host routes through a gateway on Wi-Fi
    // count; the tunnel's half routes (UGSc) and its own host route (UH) don't.
    if (r.flags == "UGHS" && r.interface == "en0") pinned.insert(r.destination);
  }
  for (const std::string& address : journaled) EXPECT_TRUE(pinned.contains(address)) << address << now;
  // `own` excuses only this direction. With A journaled, and A and B pinned, the check passes if B
  // is in `own` and fails otherwise; a journaled address needs its route in either case.
  for (const std::string& address : pinned) {
    EXPECT_TRUE(journaled.contains(address) || own.contains(address)) << address << " is pinned by no journal" << now;
  }

  std::set<std::string> zones;
  if (auto file = now.routing_files.find(std::string(service::kResolversFile)); file != now.routing_files.end()) {
    Result<std::vector<std::string>> listed = json::read_record<std::vector<std::string>>(file->second);
    EXPECT_TRUE(listed) << listed.error().chain();
    if (listed) zones.insert(listed->begin(), listed->end());
  }
  std::set<std::string> files;
  for (const auto& [name, text] : now.resolver_files) {
    // Resolver files without the service's prefix belong to others and are ignored. The rest is
    // cut down to the zone name, the form in which the journal lists it.
    if (name.starts_with(service::kResolverPrefix)) files.insert(name.substr(service::kResolverPrefix.size()));
  }
  EXPECT_EQ(files, zones);

  Result<service::GuardState> guard = service::read_virtual_guard_state();
  ASSERT_TRUE(guard) << guard.error().chain();
  // Checked one way only: a marker without a guard route is accepted, a guard route without a
  // marker isn't.
  if (*guard == service::GuardState::Own) {
    EXPECT_TRUE(now.routing_files.contains(std::string(engine::kVirtualGuardFile)));
  }
}

// Resolver files are printed by name only, though equality also compares their content, so two
// unequal results can print alike.
std::ostream& operator<<(std::ostream& os, const MacResult& result) {
  os << "\nroutes:\n";
  for (const sim::Route& r : result.routes) {
    os << "  " << r.destination << ' ' << r.gateway << ' ' << r.flags << ' ' << r.interface << '\n';
  }
  os << "pf anchors:\n";
  for (const sim::PfAnchor& anchor : result.pf.anchors) {
    for (const sim::PfTable& table : anchor.tables) {
      os << "  " << anchor.name << '/' << table.name << ':';
      for (const std::string& address : table.addresses) os << ' ' << address;
      os << '\n';
    }
  }
  os << "hosts:\n" << result.hosts << "resolver files:";
  for (const auto& [name, text] : result.resolver_files) os << ' ' << name;
  os << "\nrouting files:\n";
  for (const auto& [name, text] : result.routing_files) os << "  " << name << ": " << text << '\n';
  os << "journal: " << result.journal_phase.value_or("none") << ',';
  for (const std::string& route : result.journal_routes) os << ' ' << route;
  return os << "\nCisco DNS override: " << result.cisco_dns_override << '\n';
}

std::string pass_until_ready(RoutingServiceState& state, PassClock& clock, int most) {
  std::string last;
  for (int i = 0; i < most; ++i) {
    Result<std::string> outcome = evaluate_routing(state, ::getuid(), clock);
    // The clock advances after a success too, so a later call continues the same timeline. Three
    // seconds exceed the one-second hold, so a held change can finish on the next pass: starting
    // at 0 with four attempts, passes run at 0, 3, 6 and 9 s.
    clock += 3s;
    if (outcome) return "ok: " + *outcome;
    last = outcome.error().chain();
  }
  return last;
}

MacResult clean_result(const TunnelMac& setup, const std::string& engine_program) {
  sim::SysrootFixture mac;
  make_tunnel_mac(mac, setup, engine_program);
  RoutingServiceState state;
  PassClock clock{0};
  const std::string outcome = pass_until_ready(state, clock);
  // A non-fatal check, because the fatal assertions can't be used in a function that returns a
  // value.
  EXPECT_TRUE(outcome.starts_with("ok: ")) << "a clean Mac: " << outcome;
  // Taken before the state is reset, while the engine and the guard are still running.
  MacResult result = mac_result(mac);
  state = RoutingServiceState{};  // the engine and the guard end before their sysroot goes
  return result;
}

}  // namespace brivel::domain_routing::pass::test_mac
