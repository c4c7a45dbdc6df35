#pragma once
// The stand-in engine's part of the simulated world: what its non-fake DNS servers answer and the
// knobs with which a test makes it misbehave. Included by world.h; a member of World.
#include <string>
#include <vector>

namespace brivel::sim {

// One name's addresses as every "udp" server of the engine answers them (they are never contacted).
struct EngineAnswer {
  std::string name;  // lower case, no trailing dot
  std::vector<std::string> ipv4;
  std::vector<std::string> ipv6{};  // AAAA and HTTPS hints, as a real resolver has them

  bool operator==(const EngineAnswer&) const = default;
};

struct EngineWorld {
  std::vector<EngineAnswer> answers;  // a name not listed gets NXDOMAIN from a "udp" server
  int exit_after_ms = 0;              // "run" exits with status 1 this long after its start (before its TUN
                                      // is up when it is that short); 0: runs until stopped
  bool skip_tun_route = false;        // "run" never adds the TUN's routes
  std::string fake_answer;            // non-empty: fake-IP servers answer this address instead
  bool ignore_sigterm = false;        // "run" survives SIGTERM (only SIGKILL ends it)
  std::string check_failure;          // non-empty: "check" refuses every file with this message
  std::string release;                // "1.13.2": an older engine, whose "check" refuses newer keys;
                                      // empty: the release the stand-in imitates

  bool operator==(const EngineWorld&) const = default;
};

}  // namespace brivel::sim
