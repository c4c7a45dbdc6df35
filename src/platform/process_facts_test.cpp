#include "platform/process_facts.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/test_sysroot.h"
#include "platform/user_database.h"

namespace brivel::platform {
namespace {

TEST(ProcessFacts, PeerOfASocketPairIsThisProcess) {
  int ends[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  Result<PeerIdentity> peer = peer_identity(ends[0]);
  close(ends[0]);
  close(ends[1]);
  ASSERT_TRUE(peer) << peer.error().chain();
  EXPECT_EQ(*peer, (PeerIdentity{geteuid(), getegid()}));


  int pipe_ends[2];
  ASSERT_EQ(pipe2(pipe_ends, O_CLOEXEC), 0);
  Result<PeerIdentity> not_a_socket = peer_identity(pipe_ends[0]);
  close(pipe_ends[0]);
  close(pipe_ends[1]);
  ASSERT_FALSE(not_a_socket);
  EXPECT_EQ(not_a_socket.error().os_error(), ENOTSOCK);
}

TEST(ProcessFacts, ExecutablePathIsThisTestProgram) {
  Result<std::filesystem::path> path = executable_path();
  ASSERT_TRUE(path) << path.error().chain();
  EXPECT_TRUE(path->is_absolute());
  EXPECT_EQ(path->filename(), "brivel_platform_tests");
}

TEST(UserDatabase, HomeLiesInTheSimulatedMac) {
  TestSysroot sysroot;
  Result<UserAccount> root = find_user(0);
  ASSERT_TRUE(root) << root.error().chain();
  EXPECT_EQ(*root, (UserAccount{0, "root", sysroot.path("/Users/root")}));

  Result<UserAccount> nobody = find_user(3'999'999'999u);
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error().chain(), "Нет учётной записи с UID 3999999999");
}

}  // namespace
}  // namespace brivel::platform
