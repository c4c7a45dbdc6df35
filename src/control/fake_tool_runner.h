#pragma once
// FakeToolRunner: the tool runner for tests above it. Install it with ScopedToolRunner; run_tool
// then checks the context and comes here instead of spawning. Replies are scripted per program and
// arguments, or per program for any arguments; an exact match wins. Each key's replies are used in
// order and its last one repeats. A reply may be delayed: the delay honours the operation context
// and the run's limit exactly like a real program, so cancellation and time-out paths can be
// tested without processes. An unscripted call fails like a program that cannot be started.
// Every call is recorded. Thread-safe.
#include <sys/wait.h>

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "control/operation_context.h"
#include "control/tool_runner.h"

namespace brivel::control {

class FakeToolRunner final : public ToolRunner {
 public:
  struct Call {
    std::string program;
    std::vector<std::string> args;
    std::chrono::seconds limit;
    bool operator==(const Call&) const = default;
  };

  // The output of a program that exited with `code`.
  static ToolOutput exited(int code, std::string out = {}, std::string err = {}) {
    return ToolOutput{std::move(out), std::move(err), (code & 0xff) << 8};
  }
  // The output of a program ended by `signal`.
  static ToolOutput killed_by(int signal, bool core_dumped = false) {
    return ToolOutput{{}, {}, signal | (core_dumped ? 0x80 : 0)};
  }

  void reply(std::string program, std::vector<std::string> args, ToolOutput output,
             MonotonicClock::duration delay = {}) {
    add(Key{std::move(program), std::move(args)}, Reply{std::move(output), delay});
  }
  void reply_any(std::string program, ToolOutput output, MonotonicClock::duration delay = {}) {
    add(Key{std::move(program), std::nullopt}, Reply{std::move(output), delay});
  }
  // The run fails with `error` (after `delay`), as a failed start or a failed wait would.
  void fail(std::string program, std::vector<std::string> args, Error error, MonotonicClock::duration delay = {}) {
    add(Key{std::move(program), std::move(args)}, Reply{std::unexpected(std::move(error)), delay});
  }
  void fail_any(std::string program, Error error, MonotonicClock::duration delay = {}) {
    add(Key{std::move(program), std::nullopt}, Reply{std::unexpected(std::move(error)), delay});
  }
  // A program that never ends: the run waits out its limit or the context.
  void hang(std::string program, std::vector<std::string> args) {
    reply(std::move(program), std::move(args), exited(0), MonotonicClock::duration::max());
  }
  void hang_any(std::string program) { reply_any(std::move(program), exited(0), MonotonicClock::duration::max()); }

  // Forgets every scripted reply and recorded call, for a test's next case.
  void clear() {
    std::lock_guard lock(mutex_);
    replies_.clear();
    calls_.clear();
  }

  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<Call> calls_to(std::string_view program) const {
    std::vector<Call> found;
    for (Call& call : calls()) {
      if (call.program == program) found.push_back(std::move(call));
    }
    return found;
  }

  Result<ToolOutput> run(std::string_view program, const std::vector<std::string>& args,
                         std::chrono::seconds limit) override {
    const MonotonicClock::time_point deadline = tool_run_deadline(limit);
    std::optional<Reply> found;
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(Call{std::string(program), args, limit});
      found = take(Key{std::string(program), args});
      if (!found) found = take(Key{std::string(program), std::nullopt});
    }
    if (!found) {
      return std::unexpected(Error::message("no reply scripted for the fake tool runner")
                                 .context("Не удалось запустить " + std::string(program)));
    }
    if (found->delay > MonotonicClock::duration::zero()) {
      const MonotonicClock::time_point start = MonotonicClock::now();
      const MonotonicClock::time_point end =
          found->delay >= MonotonicClock::time_point::max() - start ? MonotonicClock::time_point::max()
                                                                    : start + found->delay;
      for (;;) {
        if (Result<void> checked = check_operation(); !checked) return std::unexpected(checked.error());
        const MonotonicClock::time_point now = MonotonicClock::now();
        if (now >= deadline) return std::unexpected(Error::message("Истекло время ожидания " + std::string(program)));
        if (now >= end) break;
        std::this_thread::sleep_for(std::min({end - now, deadline - now, MonotonicClock::duration(std::chrono::milliseconds(5))}));
      }
    }
    return found->result;
  }

 private:
  struct Key {
    std::string program;
    std::optional<std::vector<std::string>> args;  // absent: any arguments
    auto operator<=>(const Key&) const = default;
  };
  struct Reply {
    Result<ToolOutput> result;
    MonotonicClock::duration delay;
  };

  void add(Key key, Reply reply) {
    std::lock_guard lock(mutex_);
    replies_[std::move(key)].push_back(std::move(reply));
  }
  std::optional<Reply> take(const Key& key) {
    auto found = replies_.find(key);
    if (found == replies_.end() || found->second.empty()) return std::nullopt;
    if (found->second.size() == 1) return found->second.front();
    Reply next = std::move(found->second.front());
    found->second.pop_front();
    return next;
  }

  mutable std::mutex mutex_;
  std::map<Key, std::deque<Reply>> replies_;
  std::vector<Call> calls_;
};

}  // namespace brivel::control
