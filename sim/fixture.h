#pragma once
// SysrootFixture: a fresh simulated Mac for one test. It makes a temporary sysroot, points
// BRIVEL_SYSROOT (and the platform's path mapping) at it, links the fake programs into it and
// writes an empty world; at the end it removes the folder and restores the previous sysroot.
// Use one per test, on the test's main thread.
//
//   sim::SysrootFixture mac;
//   mac.change([](sim::World& w) { sim::add_wifi(w); });
//   ... run the product ...
//   EXPECT_EQ(mac.world().calls_to("/sbin/route").size(), 1u);
#include <filesystem>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "sim/tunnel_socket.h"
#include "sim/world.h"

namespace brivel::sim {

class SysrootFixture {
 public:
  SysrootFixture();
  ~SysrootFixture();
  SysrootFixture(const SysrootFixture&) = delete;
  SysrootFixture& operator=(const SysrootFixture&) = delete;

  const std::filesystem::path& root() const { return root_; }
  // The world as the fake programs left it; a test fails on an unreadable world.
  World world() const;
  void change(const std::function<void(World&)>& edit);
  void clear_calls();
  // Serves the AmneziaWG control socket of `interface` until the fixture ends.
  void start_amnezia_socket(std::string_view interface = "utun4");

  // The built multi-call program.
  static std::filesystem::path program_file();

 private:
  std::filesystem::path root_;
  std::optional<std::string> previous_;
  std::optional<std::string> previous_owner_;
  std::vector<std::unique_ptr<AmneziaControlSocket>> sockets_;
};

}  // namespace brivel::sim
