/*
 * Checks both ends of the control channel: socket path errors, the helper's watcher loop, and the
 * application's accept loop. The watcher is driven over a socket pair inside the process. The
 * accept loop runs on a thread against forked peers, whose reports read "<bytes>|<ending>", so
 * "GC|E" means both bytes and then the end of the stream. Those tests need root and share one
 * ControlChannel with the thread, which must be set up before start().
 */
#include "operation/control_channel.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "operation/channel_test_support.h"

namespace brivel::operation {
namespace {

using namespace std::chrono_literals;
using testing::OpenFolder;

// Any uid other than the channel's expected_uid, left at 0 here, would do.
constexpr uid_t kNobody = 65534;

// No path is said as such, not as the system's "File name too long".
TEST(ControlSocketPath, AnEmptyPathIsRefusedInItsOwnWords) {
  Result<UniqueFd> listened = listen_control_socket("");
  ASSERT_FALSE(listened);
  EXPECT_EQ(listened.error().chain(), "Не задан путь канала управления");
  Result<UniqueFd> connected = connect_control_socket("");
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error().chain(), "Не задан путь канала управления");
  // The path has 205 bytes, more than sun_path holds, so it is refused before bind and no file is
  // made.
  Result<UniqueFd> long_path = listen_control_socket("/tmp/" + std::string(200, 'x'));
  ASSERT_FALSE(long_path);
  EXPECT_EQ(long_path.error().os_error(), ENAMETOOLONG);
}

TEST(WatchControlConnection, AByteOrTheEndOfTheStreamCancelsAndTheStopFlagDoesNot) {
  struct Case {
    const char* name;
    bool send_byte;
    bool close_peer;
    bool expect_cancel;
  };
  for (const Case& c : {Case{"cancel byte", true, false, true}, Case{"peer gone", false, true, true},
                        Case{"stopped", false, false, false}}) {
    int ends[2];
    // Non-blocking, because the watcher looks at `stop` only between reads: a blocking recv would
    // leave the "stopped" case stuck in join.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends), 0);
    UniqueFd application(ends[1]);
    std::atomic<bool> stop{false};
    control::CancelToken cancel;
    std::thread watcher(watch_control_connection, UniqueFd(ends[0]), std::cref(stop), std::ref(cancel));
    std::this_thread::sleep_for(30ms);
    EXPECT_FALSE(cancel.is_cancelled()) << c.name;
    if (c.send_byte) {
      ASSERT_TRUE(send_control_byte(application.get(), kCancelByte));
    }
    if (c.close_peer) application.reset();
    // Set only when no cancel is expected; otherwise the watcher could leave before it saw the
    // byte or the close.
    if (!c.expect_cancel) stop.store(true);
    watcher.join();  // ends by itself after a byte or the end of the stream
    EXPECT_EQ(cancel.is_cancelled(), c.expect_cancel) << c.name;
  }
}

class ServeControlSocketTest : public ::testing::Test {
 protected:
  // After a skip the test body does not run but TearDown does, with no thread started, hence its
  // joinable() check.
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: peers run under other uids";
    path_ = (folder_.path() / "control").string();
    Result<UniqueFd> listener = listen_control_socket(path_);
    ASSERT_TRUE(listener) << listener.error().chain();
    // Connecting needs write permission on the socket file; without it the other user's peer would
    // report "|connect-failed" and never reach the uid check.
    chmod(path_.c_str(), 0777);
    channel_.listener = std::move(*listener);
    channel_.caller_cancel = caller_cancel_;
  }
  // The thread uses channel_ by reference, so it has to end before the fixture's members are
  // destroyed.
  void TearDown() override {
    channel_.done.store(true);
    if (thread_.joinable()) thread_.join();
  }
  void start() { thread_ = std::thread(serve_control_socket, std::ref(channel_)); }

  OpenFolder folder_;
  std::string path_;
  std::shared_ptr<control::CancelToken> caller_cancel_ = std::make_shared<control::CancelToken>();
  ControlChannel channel_;
  std::thread thread_;
};

TEST_F(ServeControlSocketTest, AnotherUsersPeerIsClosedSilentlyAndRootStillGetsTheStartByte) {
  start();
  EXPECT_EQ(testing::collect(testing::connect_as(kNobody, path_)), "|E");
  EXPECT_FALSE(channel_.connected.load());

  // The short wait makes the helper give up after 200 ms of silence, which gives the ending 'T'.
  auto helper = testing::connect_as(0, path_, 200);
  // The helper holds the line after "G"; nothing more comes until the run is done.
  EXPECT_EQ(testing::collect(std::move(helper)), "G|T");
  EXPECT_TRUE(channel_.connected.load());
  EXPECT_FALSE(channel_.context_cancel->is_cancelled());
}

TEST_F(ServeControlSocketTest, ACancelAfterTheStartSendsTheCancelByte) {
  start();
  auto helper = testing::connect_as(0, path_);
  while (!channel_.connected.load()) std::this_thread::sleep_for(5ms);
  // `connected` is set before "G" is sent. A cancel falling in between would produce "C" alone, so
  // the pause lets the start byte go out first.
  std::this_thread::sleep_for(50ms);
  caller_cancel_->cancel();
  EXPECT_EQ(testing::collect(std::move(helper)), "GC|E");
  thread_.join();
  // Once a helper has connected, the run's own context is never cancelled: the helper ends itself.
  EXPECT_FALSE(channel_.context_cancel->is_cancelled());
}

TEST_F(ServeControlSocketTest, AHelperConnectingAfterTheCallerCancelledGetsOnlyTheCancelByte) {
  caller_cancel_->cancel();
  auto helper = testing::connect_as(0, path_);
  // With the cancel already set, an accept loop that found no connection would cancel the context
  // and quit without serving the helper.
  pollfd waiting{channel_.listener.get(), POLLIN, 0};
  ASSERT_EQ(poll(&waiting, 1, 5000), 1);  // the connection waits in the backlog
  start();
  EXPECT_EQ(testing::collect(std::move(helper)), "C|E");
}

TEST_F(ServeControlSocketTest, ACancelBeforeAnyHelperCancelsTheRunsContext) {
  start();
  std::this_thread::sleep_for(50ms);
  caller_cancel_->cancel();
  // `done` is still false here, so the join returns only because the cancel itself ends the loop.
  thread_.join();
  EXPECT_TRUE(channel_.context_cancel->is_cancelled());
  EXPECT_FALSE(channel_.connected.load());
}

TEST_F(ServeControlSocketTest, TheRunEndingReleasesAConnectedHelper) {
  start();
  auto helper = testing::connect_as(0, path_);
  while (!channel_.connected.load()) std::this_thread::sleep_for(5ms);
  // No pause is needed before this: serve_helper sends "G" before it first looks at `done`, then
  // returns and closes the connection.
  channel_.done.store(true);
  thread_.join();
  EXPECT_EQ(testing::collect(std::move(helper)), "G|E");
  EXPECT_FALSE(channel_.context_cancel->is_cancelled());
}

}  // namespace
}  // namespace brivel::operation
