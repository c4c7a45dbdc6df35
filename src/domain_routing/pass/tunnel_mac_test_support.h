#pragma once
// Test support for engine-mode passes on a simulated Mac: the tunnel Mac (Wi-Fi, the AmneziaWG
// tunnel with its control socket, the stand-in engine in the routing folder, optionally a connected
// Cisco service whose gateway the tunnel would take), the user's files, passes run until one
// succeeds, and what the service left on the Mac in a form that does not depend on where the
// sysroot lies, so that two Macs can be compared. Needs the test's private network namespace.
#include <sys/types.h>

#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "domain_routing/pass/evaluation_pass.h"
#include "sim/fixture.h"

namespace brivel::domain_routing::pass::test_mac {

enum class Cisco { None, Disconnected, Connected };

struct TunnelMac {
  std::string direct_rules_json;  // "direct-rules.json"; empty: no file
  // A Cisco service, its gateway named in the profile and its client's own DNS entry set; the
  // AmneziaVPN firewall with it.
  Cisco cisco = Cisco::None;
  std::string amnezia_interface = "utun4";
  // Corporate domains the service learned for the profile on an earlier connection.
  std::vector<std::string> learned_zones;
};

// Moves the AmneziaWG tunnel (its half routes, address and interface) to `interface`, as a
// reconnecting AmneziaVPN does, and serves its control socket there.
void move_tunnel(sim::SysrootFixture& mac, const std::string& interface);

// The Cisco service starts connecting and is up at the next program run (tunnel, routes, store).
void connect_cisco(sim::World& world);
// The Cisco service starts disconnecting and is down at the next program run.
void disconnect_cisco(sim::World& world);

// Builds `mac`'s world, store, sockets and files; `engine_program` is the stand-in engine.
void make_tunnel_mac(sim::SysrootFixture& mac, const TunnelMac& setup, const std::string& engine_program);

// Writes the user's "direct-rules.json" as given.
void write_direct_rules(std::string_view json);

// What the service keeps on the Mac.
struct MacResult {
  std::vector<sim::Route> routes;  // sorted
  sim::Pf pf;
  std::string hosts;                                  // /etc/hosts
  std::map<std::string, std::string> resolver_files;  // file name -> content
  std::map<std::string, std::string> routing_files;   // the service's journals in the routing folder
  std::optional<std::string> journal_phase;           // the switch journal's, when one is open
  std::vector<std::string> journal_routes;
  bool cisco_dns_override = false;                    // the Cisco service's own DNS entry is present

  bool operator==(const MacResult&) const = default;
};
std::ostream& operator<<(std::ostream& os, const MacResult& result);

MacResult mac_result(const sim::SysrootFixture& mac);

// What a pass that stopped with an error must still hold: every host route it pinned is in one of
// its journals and every journaled one is in the table (`own` lists the Mac's own pinned
// addresses), the resolver files are exactly the journaled zones, and a guard route has its marker.
void expect_consistent(const sim::SysrootFixture& mac, const std::set<std::string>& own);

// Runs passes `step` apart from `clock` (which moves on) until one succeeds, at most `most`; the
// last outcome ("ok: message" or the error's chain).
std::string pass_until_ready(RoutingServiceState& state, PassClock& clock, int most = 4);

// The Mac's result of clean passes on a fresh simulated Mac built by `setup`: the reference a Mac
// that went through failures must reach. Runs on its own sysroot and restores the current one.
MacResult clean_result(const TunnelMac& setup, const std::string& engine_program);

}  // namespace brivel::domain_routing::pass::test_mac
