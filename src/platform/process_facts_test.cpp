/*
 * Checks process facts against things the test controls: a socket pair with both ends in this
 * process, its own executable, and a forked child taken from running to zombie to reaped. One
 * further test looks up user accounts, whose home must lie beneath the simulated root.
 */
#include "platform/process_facts.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/test_sysroot.h"
#include "platform/user_database.h"

namespace brivel::platform {
namespace {

// The kernel records the creator's effective ids for both ends of a socketpair, so this process is
// its own peer.
TEST(ProcessFacts, PeerOfASocketPairIsThisProcess) {
  int ends[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  Result<PeerIdentity> peer = peer_identity(ends[0]);
  close(ends[0]);
  close(ends[1]);
  ASSERT_TRUE(peer) << peer.error().chain();
  EXPECT_EQ(*peer, (PeerIdentity{geteuid(), getegid()}));


  // A pipe is a valid descriptor but no socket, hence ENOTSOCK and not EBADF. The result already
  // holds the error number, so the close calls cannot disturb it.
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

// A program run from the build tree has no Mac path, even when the Mac holds a link to its file.
TEST(ProcessFacts, AProgramRunFromOutsideTheMacHasNoMacPath) {
  Result<std::filesystem::path> self = executable_path();
  ASSERT_TRUE(self) << self.error().chain();
  TestSysroot mac;
  place_build_program(*self, mac.path("/Applications/Brivel.app/Contents/MacOS/pathmere"));
  // The executable's location is compared with the root's part by part. They diverge, and that
  // gives a successful result holding an empty path, not an error.
  Result<std::filesystem::path> path = mac_executable_path();
  ASSERT_TRUE(path) << path.error().chain();
  EXPECT_EQ(*path, std::filesystem::path());
}

TEST(UserDatabase, HomeLiesInTheSimulatedMac) {
  TestSysroot sysroot;
  Result<UserAccount> root = find_user(0);
  ASSERT_TRUE(root) << root.error().chain();
  EXPECT_EQ(*root, (UserAccount{0, "root", sysroot.path("/Users/root")}));

  // This id is above 2147483647, so the message also shows that it is printed unsigned: as a
  // signed 32-bit number it would read -294967297.
  Result<UserAccount> nobody = find_user(3'999'999'999u);
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error().chain(), "Нет учётной записи с UID 3999999999");
}

// A process name may hold ") Z 1 2": the fields are read after the last ')'.
TEST(ProcessFacts, StartIdentityOfLiveProcessesOnly) {
  const std::optional<std::string> own = process_start_identity(getpid());
  ASSERT_TRUE(own);
  EXPECT_EQ(own->find_first_not_of("0123456789"), std::string::npos) << *own;
  EXPECT_EQ(process_start_identity(getpid()), own) << "the same process, the same start";

  int ready[2];
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  const pid_t child = fork();
  if (child == 0) {
    // The stat line now reads like "123 () Z 1 2 3) S ...". Cutting at the first ')' would give
    // state Z and report this live child as ended.
    prctl(PR_SET_NAME, ") Z 1 2 3");
    (void)!write(ready[1], "y", 1);
    for (;;) pause();
  }
  char byte = 0;
  // The byte is sent after prctl, so once it arrives the new name is in place.
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  const std::optional<std::string> started = process_start_identity(child);
  EXPECT_TRUE(started) << "a live child with a hostile name";
  kill(child, SIGKILL);
  siginfo_t info{};
  // WNOWAIT waits for the exit but leaves the child unreaped, so it is certainly a zombie at the
  // next check. The waitpid after that reaps it, and the same answer must then come from a process
  // that is gone.
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  EXPECT_EQ(process_start_identity(child), std::nullopt) << "a zombie is no live process";
  waitpid(child, nullptr, 0);
  EXPECT_EQ(process_start_identity(child), std::nullopt);
  EXPECT_EQ(process_start_identity(0), std::nullopt);
  EXPECT_EQ(process_start_identity(-1), std::nullopt);
  close(ready[0]);
  close(ready[1]);
}

}  // namespace
}  // namespace brivel::platform
