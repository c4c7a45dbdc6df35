// The AmneziaWG tunnel's control socket: a real Unix socket that answers get=1 from the world's peers.
#include "sim/tunnel_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include <gtest/gtest.h>

#include "platform/unique_fd.h"
#include "sim/fixture.h"
#include "sim/scenarios.h"
#include "sim/service_formats.h"

namespace brivel::sim {
namespace {

using namespace std::chrono_literals;

// A failed connect is reported but the descriptor is still returned, since ASSERT cannot be used
// in a function that returns a value.
platform::UniqueFd connect_to(const std::filesystem::path& path) {
  platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The last byte of the zeroed array is not written, so the path stays terminated.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << path;
  return fd;
}

// Everything the server sends until it closes (or 5 s pass).
std::string read_to_end(int fd) {
  std::string text;
  char buffer[512];
  // 250 rounds of at most 20 ms make 5 s, longer than the server's 2 s limit for a client, so a
  // drop by time is seen here as a close.
  for (int rounds = 0; rounds < 250; ++rounds) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) == 0) continue;
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    // A reset counts as the end as well: the server may close a client whose input it has not
    // fully read.
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return text;
}

// Opens a connection for each request, since the server closes after one reply.
std::string ask(const std::filesystem::path& path, std::string_view request) {
  platform::UniqueFd fd = connect_to(path);
  EXPECT_EQ(::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  return read_to_end(fd.get());
}

class TunnelTest : public ::testing::Test {
 protected:
  // Must build the same path as AmneziaControlSocket::start().
  std::filesystem::path socket_path(std::string_view interface) {
    return mac_.root() / "var/run/amneziawg" / (std::string(interface) + ".sock");
  }
  SysrootFixture mac_;
};

// Changes the world while the server runs: the second answer can hold the new peer only if the
// world is read again for that request.
TEST_F(TunnelTest, AnswersGetWithThePeersTheWorldHoldsNow) {
  mac_.change([](World& world) { add_amnezia_tunnel(world, "utun7"); });
  mac_.start_amnezia_socket("utun7");
  const std::string first = ask(socket_path("utun7"), "get=1\n\n");
  EXPECT_EQ(first, formats::uapi_get(mac_.world().amnezia_peers));
  EXPECT_NE(first.find("\nendpoint=203.0.113.10:51820\n"), std::string::npos) << first;

  mac_.change([](World& world) { world.amnezia_peers.push_back(AmneziaPeer{"ab", "198.51.100.9:443", {}}); });
  const std::string second = ask(socket_path("utun7"), "get=1\n\n");
  EXPECT_NE(second.find("\npublic_key=ab\nprotocol_version=1\nendpoint=198.51.100.9:443\n"), std::string::npos);
  EXPECT_TRUE(second.ends_with("\nerrno=0\n\n"));
  // This request is complete, so it is answered with an error rather than left to run out of time.
  EXPECT_EQ(ask(socket_path("utun7"), "set=1\nprivate_key=00\n\n"), "errno=-22\n\n");
}

TEST_F(TunnelTest, SocketIsRootsAloneAndGoesWithItsOwner) {
  {
    SysrootFixture other;
    other.start_amnezia_socket("utun4");
    const std::filesystem::path path = other.root() / "var/run/amneziawg/utun4.sock";
    struct stat folder{};
    struct stat socket{};
    // lstat looks at the entries themselves, so a link in place of the folder or the socket would
    // fail the type checks.
    ASSERT_EQ(::lstat(path.parent_path().c_str(), &folder), 0);
    ASSERT_EQ(::lstat(path.c_str(), &socket), 0);
    EXPECT_TRUE(S_ISDIR(folder.st_mode));
    EXPECT_EQ(folder.st_mode & 07777, 0755u);
    EXPECT_TRUE(S_ISSOCK(socket.st_mode));
    EXPECT_EQ(socket.st_mode & 0777, 0600u);
    EXPECT_EQ(socket.st_uid, ::geteuid());
  }
  // The fixture's end stopped the server: a new one on the same path starts cleanly.
  mac_.start_amnezia_socket("utun4");
  EXPECT_TRUE(ask(socket_path("utun4"), "get=1\n\n").ends_with("errno=0\n\n"));
}

TEST_F(TunnelTest, RefusesAFolderThatLeadsOutOfTheSysroot) {
  // The sysroot's name with a suffix: comparing the two paths as text would take this sibling for
  // a part of the sysroot, comparing them by component does not.
  const std::filesystem::path outside = mac_.root().parent_path() / (mac_.root().filename().string() + "-outside");
  std::filesystem::create_directories(outside);
  // Differs from the 0755 that start() sets, so a chmod through the link would show in the check
  // below.
  std::filesystem::permissions(outside, std::filesystem::perms(0700));
  std::filesystem::create_directories(mac_.root() / "var/run");
  std::filesystem::create_directory_symlink(outside, mac_.root() / "var/run/amneziawg");
  Result<std::unique_ptr<AmneziaControlSocket>> socket = AmneziaControlSocket::start(mac_.root(), "utun4");
  EXPECT_FALSE(socket);
  EXPECT_TRUE(std::filesystem::is_empty(outside));
  EXPECT_EQ(std::filesystem::status(outside).permissions(), std::filesystem::perms(0700));
  std::filesystem::remove_all(outside);
}

TEST_F(TunnelTest, SilentOrFloodingClientsDoNotHoldTheSocket) {
  mac_.change([](World& world) { add_amnezia_tunnel(world); });
  mac_.start_amnezia_socket();
  const std::filesystem::path path = socket_path("utun4");
  platform::UniqueFd silent = connect_to(path);
  platform::UniqueFd trickling = connect_to(path);
  ASSERT_EQ(::send(trickling.get(), "get", 3, MSG_NOSIGNAL), 3);
  // Served while the two above wait.
  EXPECT_TRUE(ask(path, "get=1\n\n").ends_with("errno=0\n\n"));

  // Twice the server's 4096-byte limit, and without a blank line it does not form a request.
  const std::string flood(8192, 'x');
  platform::UniqueFd flooding = connect_to(path);
  (void)::send(flooding.get(), flood.data(), flood.size(), MSG_NOSIGNAL);
  EXPECT_EQ(read_to_end(flooding.get()), "");      // dropped without an answer
  // Each deadline runs from the client's own accept, so the waits for these two overlap instead of
  // adding up.
  EXPECT_EQ(read_to_end(silent.get()), "");        // dropped after its time
  EXPECT_EQ(read_to_end(trickling.get()), "");
}

}  // namespace
}  // namespace brivel::sim
