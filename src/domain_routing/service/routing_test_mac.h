#pragma once
// RoutingTestMac: the fixture of the routing service's unit tests: a fresh simulated-Mac root with
// the routing folder, the route-table double installed as the tool runner, and verbs to read and
// plant files by their macOS paths.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "control/tool_runner.h"
#include "domain_routing/routing_folder.h"
#include "domain_routing/service/fake_route_table.h"
#include "platform/test_sysroot.h"

namespace brivel::domain_routing::service {

class RoutingTestMac : public ::testing::Test {
 protected:
  RoutingTestMac() { std::filesystem::create_directories(root_.path(kRoutingFolder)); }

  std::filesystem::path on_disk(std::string_view mac_path) const { return root_.path(mac_path); }
  std::filesystem::path routing(std::string_view name) const { return routing_file_on_disk(name); }
  // The file's bytes, or "<missing>".
  static std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "<missing>";
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  std::string read_routing(std::string_view name) const { return read(routing(name)); }
  static void write(const std::filesystem::path& path, std::string_view bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  }
  void write_routing(std::string_view name, std::string_view bytes) const { write(routing(name), bytes); }
  static mode_t mode_of(const std::filesystem::path& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
  template <class T>
  static std::string error_of(const Result<T>& result) {
    return result ? std::string("ok") : result.error().chain();
  }

  platform::TestSysroot root_;
  FakeRouteTable mac_;
  control::ScopedToolRunner runner_{mac_};
};

}  // namespace brivel::domain_routing::service
