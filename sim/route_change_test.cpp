// /sbin/route's changing forms and the routing socket's stand-in, through real processes.
#include "sim/route_change.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <cstring>
#include <thread>

#include <fmt/core.h>

#include <gtest/gtest.h>

#include "network/route.h"
#include "sim/fixture.h"
#include "sim/route_socket.h"
#include "sim/scenarios.h"
#include "sim/test_run.h"

namespace brivel::sim {
namespace {

using namespace std::chrono_literals;

Ran route(std::vector<std::string> args) {
  args.insert(args.begin(), "-n");
  return run("/sbin/route", args);
}

// Reads four bytes as a little-endian number by starting at the highest offset: 05 01 00 00 gives
// 0x105, or 261. The cast to unsigned char stops bytes of 0x80 and above from being sign-extended
// into the upper bits, and at() throws when the message is too short.
std::uint32_t read32(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes.at(at + static_cast<std::size_t>(i)));
  return value;
}

class RouteChangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mac_.change([](World& world) {
      add_wifi(world);
      world.routes.push_back(Route{"8.8.8.8", "192.168.1.1", "UGHW", "en0", ""});  // cloned by the kernel
    });
  }
  SysrootFixture mac_;
};

// No captured macOS text holds route's add or delete: the lines follow route(8)'s known behaviour,
// its warning "route: writing to routing socket: REASON" on stderr and the echo "add host A: gateway
// G" on stdout, ended by ": REASON" on failure (ESRCH read as "not in table"), and exit 0 all the same
// (route.c: newroute() then exit(0)); 68 for a bad address, 64 for usage. The destination of "-net X/N"
// is echoed without its length.
TEST_F(RouteChangeTest, AddsAndDeletesRowsAsMacOSAnswers) {
  const std::string exists = "route: writing to routing socket: File exists\n";
  const std::string missing = "route: writing to routing socket: not in table\n";
  const struct {
    std::vector<std::string> args;
    Ran ran;
  } steps[] = {
      {{"add", "-host", "198.51.100.7", "192.168.1.1"}, {0, "add host 198.51.100.7: gateway 192.168.1.1\n", ""}},
      {{"add", "-host", "198.51.100.7", "192.168.1.1"},
       {0, "add host 198.51.100.7: gateway 192.168.1.1: File exists\n", exists}},
      {{"delete", "-net", "default", "192.168.1.1", "-ifscope", "en0"}, {0, "delete net default: gateway 192.168.1.1\n", ""}},
      {{"delete", "-net", "default", "192.168.1.1", "-ifscope", "en0"},
       {0, "delete net default: gateway 192.168.1.1: not in table\n", missing}},
      {{"add", "-net", "default", "192.168.1.1", "-ifscope", "en0"}, {0, "add net default: gateway 192.168.1.1\n", ""}},
      {{"add", "-net", "default", "192.168.1.1", "-ifscope", "en0"},
       {0, "add net default: gateway 192.168.1.1: File exists\n", exists}},
      {{"add", "-net", "198.19.0.0/16", "127.0.0.1", "-reject"}, {0, "add net 198.19.0.0: gateway 127.0.0.1\n", ""}},
      {{"add", "-host", "8.8.8.8", "192.168.1.1"}, {0, "add host 8.8.8.8: gateway 192.168.1.1\n", ""}},
      {{"delete", "-host", "10.9.9.9", "192.168.1.1"}, {0, "delete host 10.9.9.9: gateway 192.168.1.1: not in table\n", missing}},
      {{"add", "-host", "10.9.9.9", "172.16.0.1"},
       {0, "add host 10.9.9.9: gateway 172.16.0.1: Network is unreachable\n",
        "route: writing to routing socket: Network is unreachable\n"}},
      {{"add", "-host", "vpn.corp.example", "192.168.1.1"}, {68, "", "route: bad address: vpn.corp.example\n"}},
      {{"add", "-host", "10.9.9.9"}, {64, "", ""}},
      {{"add", "-net", "10.0.0.0/8", "-interface", "utun5"}, {64, "", ""}},
      {{"flush"}, {64, "", ""}},
  };
  for (const auto& step : steps) {
    Ran ran = route(step.args);
    // Only the text is dropped; the exit code and the empty standard output are still compared.
    if (step.ran.code == 64) ran.err.clear();  // the usage text is ours
    EXPECT_EQ(ran, step.ran) << ::testing::PrintToString(step.args);
  }

  // What the product's own table reader makes of the rows.
  Result<network::RouteInfo> pinned = network::route_to("198.51.100.7");
  ASSERT_TRUE(pinned) << pinned.error().chain();
  EXPECT_EQ(pinned->flags, (std::vector<std::string>{"GATEWAY", "HOST", "STATIC"}));
  EXPECT_EQ(pinned->interface, "en0");
  // STATIC in the list shows that the added UGHS row took the place of the UGHW one, which would
  // not have carried it.
  Result<network::RouteInfo> replaced = network::route_to("8.8.8.8");
  ASSERT_TRUE(replaced) << replaced.error().chain();
  EXPECT_EQ(replaced->flags, (std::vector<std::string>{"GATEWAY", "HOST", "STATIC"}));
  const std::vector<Route> routes = mac_.world().routes;
  // No interface was named in the request: lo0 comes from gateway_interface, which looks for the
  // most specific directly connected route covering 127.0.0.1. The R in the flags comes from
  // -reject.
  EXPECT_NE(std::find(routes.begin(), routes.end(), Route{"198.19.0.0/16", "127.0.0.1", "UGRS", "lo0", ""}), routes.end());
  EXPECT_NE(std::find(routes.begin(), routes.end(), Route{"default", "192.168.1.1", "UGScI", "en0", ""}), routes.end());
}

TEST_F(RouteChangeTest, ListenersReceiveMacOSRouteMessages) {
  // Opened before the first change, so that it is already there when the message is sent.
  Result<RouteListener> listener = RouteListener::open(mac_.root());
  ASSERT_TRUE(listener) << listener.error().chain();
  ASSERT_EQ(route({"add", "-host", "198.51.100.7", "192.168.1.1"}).code, 0);
  const std::string added = listener->wait(5s);
  ASSERT_EQ(added.size(), kRtMsghdrSize + 32);  // destination and gateway, no netmask for a host
  EXPECT_EQ(static_cast<unsigned char>(added[0]) | (static_cast<unsigned char>(added[1]) << 8), added.size());
  EXPECT_EQ(added[2], kRtmVersion);
  EXPECT_EQ(added[3], kRtmAdd);
  EXPECT_EQ(read32(added, 8), static_cast<std::uint32_t>(kRtfUp | kRtfGateway | kRtfHost | kRtfStatic));
  EXPECT_EQ(read32(added, 12), static_cast<std::uint32_t>(kRtaDst | kRtaGateway));
  // The explicit length of 8 keeps the zero bytes; built from the literal alone, the string would
  // stop at the first of them, after two characters.
  EXPECT_EQ(added.substr(kRtMsghdrSize, 8), std::string("\x10\x02\x00\x00\xc6\x33\x64\x07", 8));
  EXPECT_EQ(added.substr(kRtMsghdrSize + 16, 8), std::string("\x10\x02\x00\x00\xc0\xa8\x01\x01", 8));

  ASSERT_EQ(route({"delete", "-net", "default", "192.168.1.1", "-ifscope", "en0"}).code, 0);
  const std::string deleted = listener->wait(5s);
  // Three addresses of 16 bytes follow the header here, 48 in all, because a network route also
  // carries its netmask; that one starts at offset 32.
  ASSERT_EQ(deleted.size(), kRtMsghdrSize + 48);
  EXPECT_EQ(deleted[3], kRtmDelete);
  EXPECT_EQ(deleted.substr(kRtMsghdrSize + 32, 8), std::string("\x10\x02\x00\x00\x00\x00\x00\x00", 8));  // mask 0

  // A failed change sends nothing; a test may inject any bytes.
  ASSERT_EQ(route({"add", "-host", "198.51.100.7", "192.168.1.1"}).err, "route: writing to routing socket: File exists\n");
  send_route_message(mac_.root(), "injected");
  EXPECT_EQ(listener->wait(5s), "injected");
  // Had the refused add sent a message, it would have been queued ahead of "injected" and failed
  // the line above. The empty result shows that nothing came after it either.
  EXPECT_EQ(listener->receive(), "");
}

// Fifty separate processes each change the same world. If two of them could read the same state
// and both write it back, one row or one recorded call would vanish, so both are counted at the
// end.
TEST_F(RouteChangeTest, ParallelChangesLoseNothing) {
  std::vector<std::thread> threads;
  std::atomic<int> succeeded{0};
  for (int i = 0; i < 50; ++i) {
    // The index is captured by value because the loop goes on changing it while the threads run;
    // the counter is shared by reference and therefore atomic.
    threads.emplace_back([&, i] {
      const Ran ran = route({"add", "-host", fmt::format("10.50.0.{}", i), "192.168.1.1"});
      // The exit code is not enough: a refused change also exits with 0 and shows itself only on
      // the error output.
      if (ran.code == 0 && ran.err.empty()) ++succeeded;
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(succeeded, 50);
  const World world = mac_.world();
  EXPECT_EQ(world.calls.size(), 50u);
  EXPECT_EQ(std::count_if(world.routes.begin(), world.routes.end(),
                          [](const Route& r) { return r.destination.starts_with("10.50.0."); }),
            50);
}

TEST_F(RouteChangeTest, AListenerThatWentAwayIsForgotten) {
  const std::filesystem::path stale = route_socket_folder(mac_.root()) / "gone.sock";
  // No listener has been opened yet, so the folder may not exist, and bind does not create missing
  // directories.
  std::filesystem::create_directories(stale.parent_path());
  {
    // Closing a bound Unix socket leaves its file behind, which gives a path with no receiver, as
    // after a listener that ended without cleaning up.
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, stale.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
  }
  // An entry with a socket's name that is no socket: the send below has to get past it and still
  // reach the real listener.
  std::filesystem::create_symlink("/dev/null", route_socket_folder(mac_.root()) / "planted.sock");
  Result<RouteListener> listener = RouteListener::open(mac_.root());
  ASSERT_TRUE(listener);
  send_route_message(mac_.root(), "x");
  EXPECT_EQ(listener->wait(5s), "x");
  // symlink_status looks at the entry itself without following links, so this holds only when the
  // dead socket's file is really gone from the folder.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(stale)));
}

}  // namespace
}  // namespace brivel::sim
