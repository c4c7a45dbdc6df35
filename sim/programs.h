#pragma once
// The fake macOS programs of the simulated Mac, one table. Each entry is run by the multi-call
// program `brivel-sim` under its macOS name: the call is logged in the world and the reply computed
// from it under the world's lock; a reply may instead ask to run another program (the dig wrapper),
// which happens after the lock is released.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/world.h"

namespace brivel::sim {

// How `exec` runs: as the caller; as root, or as the user of `sudo -u` (exec_uid, exec_gid), the
// way sudo starts a command (SUDO_UID, SUDO_GID and SUDO_USER name the caller); or as root inside
// the administrator dialog, whose output becomes osascript's script result. Changing user needs the
// stand-in installed setuid root (or a root caller).
enum class Exec { AsCaller, AsRootThroughSudo, AsUserThroughSudo, AsRootInDialog };

struct Reply {
  std::string out;
  std::string err;
  int code = 0;
  std::optional<std::vector<std::string>> exec;  // run this argv instead, with the same outputs
  bool hang = false;                             // never end: the caller's time limit must stop it
  std::chrono::milliseconds delay{0};            // wait this long before replying
  Exec exec_as = Exec::AsCaller;
  bool kill_caller = false;  // SIGKILL the calling process, then end without a reply (a fault point)
  unsigned exec_uid = 0;  // with Exec::AsUserThroughSudo
  unsigned exec_gid = 0;
  // Runs after the world's lock is released (a wait on another process that needs the world);
  // its reply is the program's answer.
  std::function<Reply()> then{};
};

struct Program {
  std::string_view mac_path;  // where it is linked in the sysroot: "/sbin/route"
  Reply (*run)(World& world, const std::vector<std::string>& args);
};

const std::vector<Program>& programs();
// The entry whose macOS path ends in `name` ("route"); none for an unknown name.
const Program* find_program(std::string_view name);

// Runs `program` for `args` against the world of `sysroot`, logging the call.
Result<Reply> run_program(const std::filesystem::path& sysroot, const Program& program, const std::vector<std::string>& args);

// The dig wrapper's decision: the real dig's argv when every server asked is on loopback.
Reply dig_reply(const std::vector<std::string>& args);
inline constexpr std::string_view kRealDig = "/usr/bin/dig";

}  // namespace brivel::sim
