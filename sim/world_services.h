#pragma once
// The parts of the simulated world that belong to applications and services rather than to the
// routing table: curl's scripted answers, the AmneziaWG tunnel's peers, network interfaces for
// ifconfig, installed applications for open, Dr.Web's firewall whitelist and the launchd jobs.
// Members of World (sim/world.h); every field is optional in the file.
#include <string>
#include <vector>

#include "core/json.h"

namespace brivel::sim {

// What curl answers for one URL; empty `interface` or `resolve` match any (or none).
struct CurlRule {
  std::string url;
  std::string interface;  // --interface
  std::string resolve;    // --resolve host:port:address
  int code = 0;           // curl's exit code
  std::string err;        // the error line; curl's own text for the code when empty
  int delay_ms = 0;       // time the answer takes; past --max-time it becomes exit 28

  bool operator==(const CurlRule&) const = default;
};

// One peer of the AmneziaWG tunnel as its control socket reports it.
struct AmneziaPeer {
  std::string public_key;  // 64 hex digits
  std::string endpoint;    // "203.0.113.10:51820"
  std::vector<std::string> allowed_ips;

  bool operator==(const AmneziaPeer&) const = default;
};

// A point-to-point interface as ifconfig shows it.
struct NetworkInterface {
  std::string name;  // "utun4"
  int mtu = 1500;
  std::string address;  // IPv4, its own peer on a utun
  std::string netmask = "0xffffffff";

  bool operator==(const NetworkInterface&) const = default;
};

// An application that open -a NAME / -b BUNDLE_ID can start.
struct InstalledApp {
  std::string name;        // "AmneziaVPN"
  std::string bundle_id;   // "org.amnezia.AmneziaVPN"
  std::string executable;  // its process as ps shows it once started

  bool operator==(const InstalledApp&) const = default;
};

// A whitelist change that Dr.Web shows only once `due_ms` (monotonic clock) has come.
struct DrWebChange {
  std::string value;
  bool add = true;
  long long due_ms = 0;

  bool operator==(const DrWebChange&) const = default;
};

// One job loaded into the simulated launchd (system domain).
struct LaunchdJob {
  std::string label;
  std::string plist;  // the macOS path it was bootstrapped from
  std::vector<std::string> program_arguments;
  std::string stderr_path;
  bool run_at_load = false;
  bool keep_alive = false;
  int throttle_interval = 10;
  int exit_timeout = 20;
  int supervisor_pid = 0;  // the process that plays launchd for this job
  long long supervisor_start = 0;  // its start time (/proc/PID/stat), so a reused pid is never signalled
  int pid = 0;                     // the job's process (and process group) while it runs
  long long pid_start = 0;
  int runs = 0;
  bool exited = false;
  int last_exit_code = 0;  // when it exited
  int last_signal = 0;     // when a signal ended it

  bool operator==(const LaunchdJob&) const = default;
};

inline const auto& json_record(const CurlRule*) {
  using namespace json;
  static const auto r = record<CurlRule>(
      "CurlRule", Unknown::Ignore, field("url", &CurlRule::url), field("interface", &CurlRule::interface).or_default(),
      field("resolve", &CurlRule::resolve).or_default(), field("code", &CurlRule::code).or_default(),
      field("err", &CurlRule::err).or_default(), field("delay_ms", &CurlRule::delay_ms).or_default());
  return r;
}

inline const auto& json_record(const AmneziaPeer*) {
  using namespace json;
  static const auto r = record<AmneziaPeer>("AmneziaPeer", Unknown::Ignore,
                                            field("public_key", &AmneziaPeer::public_key).or_default(),
                                            field("endpoint", &AmneziaPeer::endpoint).or_default(),
                                            field("allowed_ips", &AmneziaPeer::allowed_ips).or_default());
  return r;
}

inline const auto& json_record(const NetworkInterface*) {
  using namespace json;
  static const auto r = record<NetworkInterface>(
      "NetworkInterface", Unknown::Ignore, field("name", &NetworkInterface::name),
      field("mtu", &NetworkInterface::mtu).default_to(1500), field("address", &NetworkInterface::address).or_default(),
      field("netmask", &NetworkInterface::netmask).default_to("0xffffffff"));
  return r;
}

inline const auto& json_record(const InstalledApp*) {
  using namespace json;
  static const auto r =
      record<InstalledApp>("InstalledApp", Unknown::Ignore, field("name", &InstalledApp::name),
                           field("bundle_id", &InstalledApp::bundle_id).or_default(),
                           field("executable", &InstalledApp::executable).or_default());
  return r;
}

inline const auto& json_record(const DrWebChange*) {
  using namespace json;
  static const auto r = record<DrWebChange>("DrWebChange", Unknown::Ignore, field("value", &DrWebChange::value),
                                            field("add", &DrWebChange::add).default_to(true),
                                            field("due_ms", &DrWebChange::due_ms).or_default());
  return r;
}

inline const auto& json_record(const LaunchdJob*) {
  using namespace json;
  static const auto r = record<LaunchdJob>(
      "LaunchdJob", Unknown::Ignore, field("label", &LaunchdJob::label), field("plist", &LaunchdJob::plist).or_default(),
      field("program_arguments", &LaunchdJob::program_arguments).or_default(),
      field("stderr_path", &LaunchdJob::stderr_path).or_default(),
      field("run_at_load", &LaunchdJob::run_at_load).or_default(),
      field("keep_alive", &LaunchdJob::keep_alive).or_default(),
      field("throttle_interval", &LaunchdJob::throttle_interval).default_to(10),
      field("exit_timeout", &LaunchdJob::exit_timeout).default_to(20),
      field("supervisor_pid", &LaunchdJob::supervisor_pid).or_default(),
      field("supervisor_start", &LaunchdJob::supervisor_start).or_default(), field("pid", &LaunchdJob::pid).or_default(),
      field("pid_start", &LaunchdJob::pid_start).or_default(), field("runs", &LaunchdJob::runs).or_default(),
      field("exited", &LaunchdJob::exited).or_default(),
      field("last_exit_code", &LaunchdJob::last_exit_code).or_default(),
      field("last_signal", &LaunchdJob::last_signal).or_default());
  return r;
}

}  // namespace brivel::sim
