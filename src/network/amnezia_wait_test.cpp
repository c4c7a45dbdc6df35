// Joint mode's wait for the tunnel and its watcher, over a scripted tool runner.
#include "network/amnezia_wait.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "control/fake_tool_runner.h"
#include "platform/tools.h"

namespace brivel::network {
namespace {

using control::FakeToolRunner;
using control::MonotonicClock;
using namespace std::chrono_literals;

constexpr char kServiceId[] = "3C9A7E21-5D4B-4E8F-A1C6-0B2D8F7E9A35";
// Process list with the tunnel's program in it, scripted for every test of the fixture. A test
// that wants no tunnel process installs a runner whose ps output has only the header.
constexpr char kPs[] = "COMM\n/Applications/AmneziaVPN.app/Contents/MacOS/amneziawg-go\n";

// Routing table in which 0/1 and 128.0/1 both leave through the given interface. The two halves
// together cover the whole IPv4 range, which is how a full tunnel shows up without replacing the
// default route.
std::string halves_on(std::string_view interface) {
  return fmt::format("Internet:\nDestination Gateway Flags Netif Expire\n0/1 10.8.1.2 UGSc {0}\n"
                     "128.0/1 10.8.1.2 UGSc {0}\n",
                     interface);
}

// Keeps additions in call order, so a test can check both their order and how many passes made
// them.
class RecordingPf final : public AmneziaPfAccess {
 public:
  Result<bool> read_tables() override {
    // Counts down, so a value of 1 fails the first read only, while a large value outlasts a short
    // wait.
    if (read_failures > 0) {
      --read_failures;
      return fail(Error::message("pfctl: anchor busy").context("Не удалось прочитать таблицы pf"));
    }
    return tables;
  }
  Result<void> allow_server(std::string_view address) override {
    added.push_back("allownets " + std::string(address));
    return {};
  }
  Result<void> allow_dns_server(std::string_view address) override {
    // Recorded before the failure is returned, so a refused address still shows in the list.
    added.push_back("dnsaddr " + std::string(address));
    if (fail_dns) return fail("Не удалось добавить адрес в таблицу pf");
    return {};
  }
  bool tables = true;
  int read_failures = 0;
  bool fail_dns = false;
  std::vector<std::string> added;
};

class AmneziaWaitTest : public ::testing::Test {
 protected:
  AmneziaWaitTest() {
    wait_.time_limit = 30s;
    wait_.cisco_service_id = kServiceId;
    wait_.vpn_server_addresses = {"198.51.100.7", "198.51.100.10"};
    // Deliberately not ascending, so that keeping the list order can be told apart from sorting
    // it.
    wait_.corporate_dns_servers = {"10.20.0.54", "10.20.0.53"};
    // The wait holds a plain pointer; pf_ is declared before wait_ and is therefore destroyed
    // after it.
    wait_.pf = &pf_;
    tools_.reply_any(std::string(tools::kPs), FakeToolRunner::exited(0, kPs));
  }
  // Queues one status reply per state, used up in order. Tests often script fewer states than
  // there are passes and rely on the last reply being repeated.
  void cisco(std::initializer_list<const char*> states) {
    for (const char* state : states) {
      tools_.reply(std::string(tools::kScutil), {"--nc", "status", kServiceId},
                   FakeToolRunner::exited(0, std::string(state) + "\n"));
    }
  }
  void tables(std::initializer_list<std::string_view> interfaces) {
    for (std::string_view interface : interfaces) {
      tools_.reply(std::string(tools::kNetstat), {"-rn", "-f", "inet"}, FakeToolRunner::exited(0, halves_on(interface)));
    }
  }
  // Flattens the result to one string, with the whole error chain after "error: ". The same wait_
  // is passed each time, so its cells carry over from one call to the next within a test.
  std::string outcome() {
    Result<std::string> interface = wait_for_amnezia(wait_);
    return interface ? *interface : "error: " + interface.error().chain();
  }

  FakeToolRunner tools_;
  // Declared after tools_, so it is destroyed first, while the runner it was given still exists.
  control::ScopedToolRunner installed_{tools_};
  RecordingPf pf_;
  AmneziaWait wait_;
};

TEST_F(AmneziaWaitTest, SameInterfaceTwiceInARowWithCiscoConnected) {
  cisco({"Connected"});
  // The change from utun4 to utun5 breaks the run, so the second pass counts as a first sighting
  // and only the third one confirms utun5.
  tables({"utun4", "utun5", "utun5"});
  const auto start = MonotonicClock::now();
  EXPECT_EQ(outcome(), "utun5");
  EXPECT_GE(MonotonicClock::now() - start, 1s);  // three passes, two pauses
  EXPECT_EQ(tools_.calls_to(tools::kNetstat).size(), 3u);
  // Servers in byte order, then DNS servers in list order, on every pass (the transaction skips repeats).
  const std::vector<std::string> one_pass{"allownets 198.51.100.10", "allownets 198.51.100.7", "dnsaddr 10.20.0.54",
                                          "dnsaddr 10.20.0.53"};
  // Three passes, each adding two servers and two DNS servers.
  ASSERT_EQ(pf_.added.size(), 12u);
  EXPECT_EQ(std::vector<std::string>(pf_.added.begin(), pf_.added.begin() + 4), one_pass);
  EXPECT_FALSE(wait_.last_pf_error);
}

TEST_F(AmneziaWaitTest, ShortReassertingGoesOnAndLongReassertingFails) {
  // Two passes are spent reasserting. The two connected passes after them see utun4 twice, which
  // gives the two netstat calls expected below.
  cisco({"Reasserting", "Reasserting", "Connected"});
  tables({"utun4"});
  EXPECT_EQ(outcome(), "utun4");
  EXPECT_TRUE(wait_.reasserting_until.has_value());
  // The tunnel is not looked at while Cisco reasserts.
  EXPECT_EQ(tools_.calls_to(tools::kNetstat).size(), 2u);

  FakeToolRunner tools;
  control::ScopedToolRunner installed(tools);
  // parse_nc_status reads "Connecting" with NEStatus 4 as Reasserting, so this reply falls under
  // the same grace period as the plain word.
  tools.reply(std::string(tools::kScutil), {"--nc", "status", kServiceId}, FakeToolRunner::exited(0, "Connecting\n  NEStatus : 4\n"));
  // The grace started at an earlier Reasserting and is not restarted.
  wait_.reasserting_until = MonotonicClock::now() + 300ms;
  // The message names five seconds although only 300 ms of grace were left here: its text does not
  // follow the remaining time.
  EXPECT_EQ(outcome(),
            "error: Cisco не восстановил соединение за 5 секунд после изменения сети. Brivel не отправляла команду "
            "повторного подключения");
}

TEST_F(AmneziaWaitTest, CiscoLossAndTheWaitDeadline) {
  cisco({"Disconnected"});
  EXPECT_EQ(outcome(),
            "error: Существующая сессия Cisco прервалась. Brivel не переподключает её автоматически; проверьте Cisco "
            "и повторите совместный режим");

  FakeToolRunner tools;
  control::ScopedToolRunner installed(tools);
  // Without the tunnel's process in the list no interface is ever accepted, so the wait can end
  // only by its deadline.
  tools.reply_any(std::string(tools::kPs), FakeToolRunner::exited(0, "COMM\n"));
  tools.reply_any(std::string(tools::kScutil), FakeToolRunner::exited(0, "Connected\n"));
  wait_.time_limit = 1s;
  const auto start = MonotonicClock::now();
  // When the wait's own limit runs out, the time-out error is wrapped in the advice text; chain()
  // joins the two with ": ".
  EXPECT_EQ(outcome(), "error: " + std::string(kAmneziaWaitEnded) + ": Истекло время операции");
  EXPECT_LT(MonotonicClock::now() - start, 2s);

  // An earlier deadline of the caller's is not wrapped: the wait's own limit had not passed.
  control::OperationContextGuard guard = control::enter_operation_context(control::fresh_operation_context(300ms));
  // The wait's 30 s limit now lies far beyond the caller's 300 ms, so the caller's deadline ends
  // it and the error comes back unwrapped.
  wait_.time_limit = 30s;
  EXPECT_EQ(outcome(), "error: Истекло время операции");
}

TEST_F(AmneziaWaitTest, PfTablesReadFailureIsRememberedAndAdditionFailureEnds) {
  cisco({"Connected"});
  tables({"utun4"});
  // The first pass fails its table read; the two good passes after it see utun4 twice and finish
  // the wait.
  pf_.read_failures = 1;
  // The read succeeds but reports no tables, in which case nothing may be added.
  pf_.tables = false;
  EXPECT_EQ(outcome(), "utun4");
  // The failed pass skipped the tunnel; the next good read cleared the cell.
  EXPECT_EQ(tools_.calls_to(tools::kNetstat).size(), 2u);
  EXPECT_FALSE(wait_.last_pf_error);
  EXPECT_TRUE(pf_.added.empty());

  // Enough failures to last the whole one-second wait, so no good read clears the cell before it
  // is checked.
  pf_.read_failures = 100;
  wait_.time_limit = 1s;
  outcome();
  EXPECT_EQ(wait_.last_pf_error, "Не удалось прочитать таблицы pf: pfctl: anchor busy");

  pf_.read_failures = 0;
  pf_.tables = true;
  // The server additions still succeed; the refused DNS address ends the wait at once, with its
  // error passed on unwrapped.
  pf_.fail_dns = true;
  EXPECT_EQ(outcome(), "error: Не удалось добавить адрес в таблицу pf");
}

class JointWatcherTest : public AmneziaWaitTest {
 protected:
  // Runs a watcher until it cancels the owner or `limit` passes; its standard error.
  std::string watch(bool watch_cisco, MonotonicClock::duration limit) {
    // A new token for each run, so a second call in the same test does not start out cancelled.
    owner_ = std::make_shared<control::CancelToken>();
    ::testing::internal::CaptureStderr();
    JointWatcher watcher = start_joint_watcher("utun4", kServiceId, owner_);
    // Set after the thread has started, so the watcher's first pass may run before the flag is
    // visible.
    watcher.watch_cisco->store(watch_cisco);
    const auto end = MonotonicClock::now() + limit;
    while (!owner_->is_cancelled() && MonotonicClock::now() < end) std::this_thread::sleep_for(10ms);
    // Must come before the join: in runs without a loss nothing else ends the thread.
    watcher.stop->cancel();
    watcher.thread.join();
    // Read after the join, so a line the watcher was still printing is complete.
    return ::testing::internal::GetCapturedStderr();
  }
  std::shared_ptr<control::CancelToken> owner_;
};

// The script makes both connections fail in the end, yet exactly one line is expected, and it
// names the tunnel.
TEST_F(JointWatcherTest, TunnelChangeWinsOverCiscoLoss) {
  tables({"utun4", "utun5"});
  cisco({"Connected", "Disconnected"});
  const auto start = MonotonicClock::now();
  EXPECT_EQ(watch(true, 5s), "Совместное соединение прервано: туннель Amnezia исчез или изменился\n");
  EXPECT_TRUE(owner_->is_cancelled());
  EXPECT_GE(MonotonicClock::now() - start, 2s);  // the second pass saw it
}

TEST_F(JointWatcherTest, CiscoIsWatchedOnlyOnceAsked) {
  tables({"utun4"});
  cisco({"Disconnected"});
  EXPECT_EQ(watch(false, 300ms), "");
  EXPECT_FALSE(owner_->is_cancelled());
  // The limit exceeds the 2 s between passes, so a first pass that missed the flag still leaves
  // time for a second one.
  EXPECT_EQ(watch(true, 3s), "Совместное соединение прервано: AnyConnect отключился\n");
  EXPECT_TRUE(owner_->is_cancelled());
}

TEST_F(JointWatcherTest, FailedLooksAreNoLossAndStopEndsItPromptly) {
  tools_.fail_any(std::string(tools::kNetstat), Error::message("netstat broke"));
  tools_.fail_any(std::string(tools::kScutil), Error::message("scutil broke"));
  const auto start = MonotonicClock::now();
  EXPECT_EQ(watch(true, 300ms), "");
  EXPECT_FALSE(owner_->is_cancelled());
  // Less than the 2 s pause between passes, so the stop has to interrupt the pause, not wait it
  // out.
  EXPECT_LT(MonotonicClock::now() - start, 1500ms);
}

}  // namespace
}  // namespace brivel::network
