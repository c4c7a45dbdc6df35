#pragma once
// Reliability replays with fault points: record the program runs of an operation once, then run it
// again with the caller killed at each of its steps, so a test can check that recovery puts the
// Mac back exactly as it was. The product needs no hooks: the fake program kills its caller.
//
//   const World start = mac.world();
//   Result<std::vector<Call>> steps = record_steps(mac, start, operation);
//   replay_with_kills(mac, start, *steps, operation, [&](std::size_t step, const Call& call, int ended) {
//     ASSERT_EQ(ended, 128 + SIGKILL);
//     ASSERT_TRUE(recover());
//     EXPECT_EQ(mac.world().routes, start.routes) << "killed at " << call.program;
//   });
#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "sim/fixture.h"
#include "sim/world.h"

namespace brivel::sim {

// Runs `operation` in a child process (so that a fault point may kill it) and returns how it
// ended: its exit status, or 128 + the number of the signal that ended it.
int run_in_child(const std::function<int()>& operation);

// Writes `start`, runs `operation` once in a child process and returns the program runs it made;
// an error when the operation did not end with status 0.
Result<std::vector<Call>> record_steps(SysrootFixture& mac, const World& start, const std::function<int()>& operation);

// For each step N of `steps` (from 1): writes `start` with a fault point that kills the caller at
// the Nth run of any program ("kill", or "kill-after" when `after_acting`), runs `operation` in a
// child process, clears the fault point and calls `check(N, steps[N-1], how the child ended)`
// (128 + SIGKILL when the kill came at that step).
void replay_with_kills(SysrootFixture& mac, const World& start, const std::vector<Call>& steps,
                       const std::function<int()>& operation,
                       const std::function<void(std::size_t, const Call&, int)>& check, bool after_acting = false);

// Changes the Mac while an operation runs: the `nth` run of `program` (counted from now; any
// program when empty) waits before it acts (a "hold" fault point) until `change` has run on a
// thread of this object; then the rule is removed and the held run acts on the changed world. The
// operation runs on the test's thread (or in a child) as usual. Destroying the object stops waiting
// and removes the rule when the run never came.
//
//   ChangeAtCall connects(mac, "/usr/sbin/scutil", 3, [](SysrootFixture& m) { m.change(...); });
//   evaluate_routing(...);
//   EXPECT_TRUE(connects.happened());
class ChangeAtCall {
 public:
  ChangeAtCall(SysrootFixture& mac, std::string program, int nth, std::function<void(SysrootFixture&)> change);
  ~ChangeAtCall();
  ChangeAtCall(const ChangeAtCall&) = delete;
  ChangeAtCall& operator=(const ChangeAtCall&) = delete;

  bool happened() const { return happened_; }

 private:
  void watch();
  void release();

  SysrootFixture& mac_;
  std::string program_;
  int nth_;
  std::function<void(SysrootFixture&)> change_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> happened_{false};
  std::thread thread_;
};

}  // namespace brivel::sim
