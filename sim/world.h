#pragma once
// The simulated Mac's world: what its fake programs report and what they record. It lives in
// "$BRIVEL_SYSROOT/.sim/world.json", read and changed only under an flock of ".sim/world.lock", so
// tests, the product and the fake programs (separate processes) see one consistent state. The
// dynamic store is not here: it is the platform stand-in's folder in the same sysroot.
//
// To add to the world: add a member with its field() line below; every field is optional in the
// file (or_default), so older world files and other programs keep working.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "sim/engine_world.h"
#include "sim/world_services.h"

namespace brivel::sim {

// One IPv4 route as the kernel holds it.
struct Route {
  std::string destination;  // "default", a host "10.8.1.2", or a network "0.0.0.0/1"
  std::string gateway;      // as netstat prints it: an address, "link#6", a hardware address
  std::string flags;        // netstat's letters in netstat's order: "UGScg", "UCSIg", "UH"
  std::string interface;
  std::string expire;  // netstat's Expire column: "", "!" or seconds

  bool operator==(const Route&) const = default;
};

// A network-extension VPN service as scutil --nc knows it.
struct VpnService {
  std::string id;  // a UUID in upper case
  std::string name;
  std::string subtype = "com.cisco.anyconnect";
  std::string status = "Disconnected";  // Connected, Disconnected, Connecting, Reasserting, Disconnecting
  bool enabled = true;
  std::string remote_address;  // "https://vpn.corp.example"
  std::string server_address;  // the gateway's IPv4 address, reported while connected
  std::string interface;       // the tunnel's utun while connected
  std::string connect_time;    // as printed
  std::vector<std::string> addresses;  // the tunnel's IPv4 addresses while connected
  // What scutil --nc start and stop do (sim/vpn_connection.h): start goes Connecting, then
  // Connected after connect_ms (or back to Disconnected when connect_fails); stop goes
  // Disconnecting, then Disconnected after disconnect_ms. next_* is the transition under way.
  int connect_ms = 0;
  bool connect_fails = false;
  int disconnect_ms = 0;
  std::string next_status;
  std::int64_t next_at_ms = 0;  // wall clock, milliseconds since the epoch
  // What a connection brings up: the tunnel with its address, routes to its networks, and its DNS
  // in the dynamic store (State:/Network/Service/ID/IPv4 and /DNS).
  std::string tunnel_interface;
  std::string tunnel_address;
  std::vector<std::string> tunnel_networks;  // "10.20.0.0/16"
  std::vector<std::string> dns_servers;
  std::vector<std::string> search_domains;

  bool operator==(const VpnService&) const = default;
};

// What the system resolver's cache answers for one name (dscacheutil -q host).
struct HostAnswer {
  std::string name;
  std::vector<std::string> ipv4;
  std::vector<std::string> ipv6;

  bool operator==(const HostAnswer&) const = default;
};

// What one DNS server answers for one name when dig asks it ("dig @SERVER -p PORT NAME A +short"):
// a server named here answers from its entries (a name it lacks gets no address), also on loopback,
// where no real server then needs to listen.
struct DnsServerAnswer {
  std::string server;
  int port = 53;
  std::string name;  // compared without ASCII case and a trailing dot
  std::vector<std::string> ipv4;

  bool operator==(const DnsServerAnswer&) const = default;
};

// One run of a fake program: its macOS path and arguments.
struct Call {
  std::string program;
  std::vector<std::string> args;

  bool operator==(const Call&) const = default;
};

// A scripted failure: the program's next runs exit with `code` and print `err`.
struct Failure {
  std::string program;
  int code = 1;
  std::string err;

  bool operator==(const Failure&) const = default;
};

// A program whose runs wait `ms` before they reply (after logging, outside the world's lock).
struct Delay {
  std::string program;
  int ms = 0;

  bool operator==(const Delay&) const = default;
};

// pf, the packet filter: its state, the main ruleset and the anchors with their rules and tables.
struct PfTable {
  std::string name;
  std::vector<std::string> addresses;

  bool operator==(const PfTable&) const = default;
};

struct PfAnchor {
  std::string name;                // "amn/110.allowNets"
  std::vector<std::string> rules;  // as pfctl -sr prints them
  std::vector<PfTable> tables;

  bool operator==(const PfAnchor&) const = default;
};

struct Pf {
  bool enabled = false;
  int enabled_seconds = 0;         // how long it has been enabled, for pfctl -s info
  std::vector<std::string> rules;  // the main ruleset, as pfctl -sr prints it
  std::vector<PfAnchor> anchors;

  bool operator==(const Pf&) const = default;
};

// A fault point: the `nth` run (from 1) of `program` (of any program when empty), counted from
// when the rule was added, does `action` instead of replying:
//   "fail"        exit with `code` and print `err` (nothing else happens)
//   "hang"        never end (the caller's time limit must stop it)
//   "kill"        SIGKILL the calling process before the program acts, then end silently
//   "kill-after"  act as usual (the world changes), then SIGKILL the caller before replying
//   "hold"        wait, outside the world's lock, until the rule is gone from the world (a test
//                 changes the world meanwhile: change_at_call in sim/replay.h), then act as usual on
//                 the world as it is then; after 10 s without a release it acts anyway
// A rule fires once; `seen` counts the runs it has matched. Runs of a caller that may not write the
// world are not counted. With `caller` set, only runs whose calling process has that word among its
// arguments count ("--helper": the helper's runs, not those of a daemon running meanwhile).
struct Fault {
  std::string program;
  int nth = 1;
  std::string action = "fail";
  int code = 1;
  std::string err;
  int seen = 0;
  std::string caller;

  bool operator==(const Fault&) const = default;
};

struct World {
  std::vector<Route> routes;
  std::vector<VpnService> vpn_services;
  std::vector<std::string> processes;  // "comm" of each running process, as ps prints it
  std::vector<HostAnswer> host_answers;
  std::vector<DnsServerAnswer> dns_server_answers;
  std::vector<Call> calls;             // the newest runs, oldest first (see log_call)
  std::vector<Failure> failures;       // checked before the program's own reply
  std::vector<std::string> hanging;    // macOS paths of programs that never end (after logging)
  std::vector<Delay> delays;
  std::vector<Fault> faults;
  Pf pf;
  bool sudo_without_password = false;  // a sudo rule lets the user run any command without a password
  bool dialog_cancelled = false;       // the user cancels the administrator dialog
  // Applications and services (sim/world_services.h).
  std::vector<CurlRule> curl_rules;       // first match wins; no match: curl cannot connect
  std::vector<AmneziaPeer> amnezia_peers;  // what the tunnel's control socket reports
  std::vector<NetworkInterface> interfaces;
  std::vector<InstalledApp> apps;
  std::vector<std::string> opened_urls;  // addresses `open URL` handed to the browser or System Settings
  std::vector<std::string> drweb_whitelist;
  std::vector<DrWebChange> drweb_pending;
  int drweb_delay_ms = 0;  // how long a whitelist change takes to show
  std::vector<LaunchdJob> launchd_jobs;
  std::vector<std::string> launchd_disabled;  // labels "launchctl disable" turned off
  EngineWorld engine;                  // the stand-in engine's answers and knobs

  bool operator==(const World&) const = default;
  std::vector<Call> calls_to(std::string_view program) const;
  // Appends a run to `calls`, its texts made valid UTF-8, and drops the oldest runs so that the
  // log stays within kMaxLoggedCalls runs and kMaxCallLogBytes of the world file: the world is
  // read with a 1 MiB bound, and a long run must not make every later program fail. Arguments
  // beyond kMaxLoggedCallBytes of one run are cut.
  void log_call(const std::string& program, const std::vector<std::string>& args);
};

inline constexpr std::size_t kMaxLoggedCalls = 2000;
inline constexpr std::size_t kMaxCallLogBytes = 384 * 1024;
inline constexpr std::size_t kMaxLoggedCallBytes = 16 * 1024;

std::filesystem::path world_file(const std::filesystem::path& sysroot);

// The sim's own program inside every sysroot, relative to the root: the product starts only files
// inside the simulated Mac, so the fake programs link here, never to the build's file.
inline constexpr std::string_view kSimProgramInRoot = ".sim/bin/brivel-sim";

// Makes `folder` a simulated Mac the platform recognises: an empty world file (owned by the caller,
// who owns the folder). A folder that already holds a world is kept as it is; one that holds
// anything else is refused ("... is not empty and not a simulated Mac"), so no host folder is
// ever taken over.
Result<void> mark_simulated_mac(const std::filesystem::path& folder);

// A missing file reads as an empty world.
Result<World> read_world(const std::filesystem::path& sysroot);
Result<void> write_world(const std::filesystem::path& sysroot, const World& world);
// Reads, changes and writes the world under one exclusive lock.
Result<void> update_world(const std::filesystem::path& sysroot, const std::function<void(World&)>& change);

inline const auto& json_record(const Route*) {
  using namespace json;
  static const auto r = record<Route>("Route", Unknown::Ignore, field("destination", &Route::destination),
                                      field("gateway", &Route::gateway).or_default(),
                                      field("flags", &Route::flags), field("interface", &Route::interface),
                                      field("expire", &Route::expire).or_default());
  return r;
}

inline const auto& json_record(const VpnService*) {
  using namespace json;
  static const auto r = record<VpnService>(
      "VpnService", Unknown::Ignore, field("id", &VpnService::id), field("name", &VpnService::name),
      field("subtype", &VpnService::subtype).default_to("com.cisco.anyconnect"),
      field("status", &VpnService::status).default_to("Disconnected"),
      field("enabled", &VpnService::enabled).default_to(true),
      field("remote_address", &VpnService::remote_address).or_default(),
      field("server_address", &VpnService::server_address).or_default(),
      field("interface", &VpnService::interface).or_default(),
      field("connect_time", &VpnService::connect_time).or_default(),
      field("addresses", &VpnService::addresses).or_default(),
      field("connect_ms", &VpnService::connect_ms).or_default(),
      field("connect_fails", &VpnService::connect_fails).or_default(),
      field("disconnect_ms", &VpnService::disconnect_ms).or_default(),
      field("next_status", &VpnService::next_status).or_default(),
      field("next_at_ms", &VpnService::next_at_ms).or_default(),
      field("tunnel_interface", &VpnService::tunnel_interface).or_default(),
      field("tunnel_address", &VpnService::tunnel_address).or_default(),
      field("tunnel_networks", &VpnService::tunnel_networks).or_default(),
      field("dns_servers", &VpnService::dns_servers).or_default(),
      field("search_domains", &VpnService::search_domains).or_default());
  return r;
}

inline const auto& json_record(const HostAnswer*) {
  using namespace json;
  static const auto r = record<HostAnswer>("HostAnswer", Unknown::Ignore, field("name", &HostAnswer::name),
                                           field("ipv4", &HostAnswer::ipv4).or_default(),
                                           field("ipv6", &HostAnswer::ipv6).or_default());
  return r;
}

inline const auto& json_record(const Call*) {
  using namespace json;
  static const auto r =
      record<Call>("Call", Unknown::Ignore, field("program", &Call::program), field("args", &Call::args).or_default());
  return r;
}

inline const auto& json_record(const Failure*) {
  using namespace json;
  static const auto r = record<Failure>("Failure", Unknown::Ignore, field("program", &Failure::program),
                                        field("code", &Failure::code).default_to(1), field("err", &Failure::err).or_default());
  return r;
}

inline const auto& json_record(const Delay*) {
  using namespace json;
  static const auto r =
      record<Delay>("Delay", Unknown::Ignore, field("program", &Delay::program), field("ms", &Delay::ms).or_default());
  return r;
}

inline const auto& json_record(const PfTable*) {
  using namespace json;
  static const auto r = record<PfTable>("PfTable", Unknown::Ignore, field("name", &PfTable::name),
                                        field("addresses", &PfTable::addresses).or_default());
  return r;
}

inline const auto& json_record(const PfAnchor*) {
  using namespace json;
  static const auto r = record<PfAnchor>("PfAnchor", Unknown::Ignore, field("name", &PfAnchor::name),
                                         field("rules", &PfAnchor::rules).or_default(),
                                         field("tables", &PfAnchor::tables).or_default());
  return r;
}

inline const auto& json_record(const Pf*) {
  using namespace json;
  static const auto r = record<Pf>("Pf", Unknown::Ignore, field("enabled", &Pf::enabled).or_default(),
                                   field("enabled_seconds", &Pf::enabled_seconds).or_default(),
                                   field("rules", &Pf::rules).or_default(), field("anchors", &Pf::anchors).or_default());
  return r;
}

inline const auto& json_record(const Fault*) {
  using namespace json;
  static const auto r = record<Fault>(
      "Fault", Unknown::Ignore, field("program", &Fault::program).or_default(), field("nth", &Fault::nth).default_to(1),
      field("action", &Fault::action).default_to("fail"), field("code", &Fault::code).default_to(1),
      field("err", &Fault::err).or_default(), field("seen", &Fault::seen).or_default(),
      field("caller", &Fault::caller).or_default());
  return r;
}

inline const auto& json_record(const EngineAnswer*) {
  using namespace json;
  static const auto r = record<EngineAnswer>("EngineAnswer", Unknown::Ignore, field("name", &EngineAnswer::name),
                                             field("ipv4", &EngineAnswer::ipv4).or_default(),
                                             field("ipv6", &EngineAnswer::ipv6).or_default());
  return r;
}

inline const auto& json_record(const EngineWorld*) {
  using namespace json;
  static const auto r = record<EngineWorld>(
      "EngineWorld", Unknown::Ignore, field("answers", &EngineWorld::answers).or_default(),
      field("exit_after_ms", &EngineWorld::exit_after_ms).or_default(),
      field("skip_tun_route", &EngineWorld::skip_tun_route).or_default(),
      field("fake_answer", &EngineWorld::fake_answer).or_default(),
      field("ignore_sigterm", &EngineWorld::ignore_sigterm).or_default(),
      field("check_failure", &EngineWorld::check_failure).or_default(),
      field("release", &EngineWorld::release).or_default());
  return r;
}

inline const auto& json_record(const DnsServerAnswer*) {
  using namespace json;
  static const auto r = record<DnsServerAnswer>(
      "DnsServerAnswer", Unknown::Ignore, field("server", &DnsServerAnswer::server),
      field("port", &DnsServerAnswer::port).or_default(), field("name", &DnsServerAnswer::name),
      field("ipv4", &DnsServerAnswer::ipv4).or_default());
  return r;
}

inline const auto& json_record(const World*) {
  using namespace json;
  static const auto r = record<World>(
      "World", Unknown::Ignore, field("routes", &World::routes).or_default(),
      field("vpn_services", &World::vpn_services).or_default(), field("processes", &World::processes).or_default(),
      field("host_answers", &World::host_answers).or_default(),
      field("dns_server_answers", &World::dns_server_answers).or_default(), field("calls", &World::calls).or_default(),
      field("failures", &World::failures).or_default(), field("hanging", &World::hanging).or_default(),
      field("delays", &World::delays).or_default(), field("faults", &World::faults).or_default(),
      field("pf", &World::pf).or_default(),
      field("sudo_without_password", &World::sudo_without_password).or_default(),
      field("dialog_cancelled", &World::dialog_cancelled).or_default(),
      field("curl_rules", &World::curl_rules).or_default(), field("amnezia_peers", &World::amnezia_peers).or_default(),
      field("interfaces", &World::interfaces).or_default(), field("apps", &World::apps).or_default(),
      field("opened_urls", &World::opened_urls).or_default(), field("drweb_whitelist", &World::drweb_whitelist).or_default(),
      field("drweb_pending", &World::drweb_pending).or_default(),
      field("drweb_delay_ms", &World::drweb_delay_ms).or_default(),
      field("launchd_jobs", &World::launchd_jobs).or_default(),
      field("launchd_disabled", &World::launchd_disabled).or_default(),
      field("engine", &World::engine).or_default());
  return r;
}

}  // namespace brivel::sim
