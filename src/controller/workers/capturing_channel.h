/*
 * Lets a test run a worker against a real event channel and read afterwards what it posted. A
 * CapturingChannel makes the channel, keeps the receiving end and holds a handle tied to a
 * CountingProxy; the worker posts through a copy of that handle, and the test joins the worker
 * before it drains. The describing functions turn drained events into short strings, so a whole
 * run can be compared as one list.
 */
#pragma once
// A controller handle whose events a test reads back: the real channel, and a loop proxy that
// counts wake-ups, runs a hook on the posting thread after each one (so a test changes the world
// at an exact point of a thread's run) and refuses every wake-up after the `limit`-th, which is how
// the controller's end looks to the thread.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "controller/controller_loop.h"

namespace brivel::controller::workers {

class CountingProxy final : public desktop::EventLoopProxy {
 public:
  explicit CountingProxy(int limit, std::function<void(int)> hook = {}) : limit_(limit), hook_(std::move(hook)) {}
  Result<void> post(std::function<void()>) override {
    // The count goes up before the hook runs and before the limit is checked, so a refused wake-up
    // is counted and hooked as well. With limit 3, wake-ups 1 and 2 succeed and the third and
    // later ones fail; limit 1 refuses the first. The callback passed in is dropped without
    // running.
    const int n = ++wakes_;
    if (hook_) hook_(n);
    if (n >= limit_) return fail("the loop has ended");
    return {};
  }
  Result<void> post_to_shell(std::function<void(desktop::Shell&)>) override { return fail("no shell"); }
  int wakes() const { return wakes_.load(); }

 private:
  int limit_;
  std::function<void(int)> hook_;
  std::atomic<int> wakes_{0};
};

struct CapturingChannel {
  explicit CapturingChannel(int limit, std::function<void(int)> hook = {})
      : proxy(std::make_shared<CountingProxy>(limit, std::move(hook))) {
    auto [sender, taken] = desktop::runtime::new_channel<ControllerEvent>();
    receiver.emplace(std::move(taken));
    handle.emplace(std::move(sender), proxy);
  }
  std::vector<ControllerEvent> drain() {
    // Takes without waiting until nothing is left, so it gives only what has arrived by now; the
    // events leave the channel, and a second call returns just the newer ones.
    std::vector<ControllerEvent> events;
    while (std::optional<ControllerEvent> event = receiver->try_take()) events.push_back(std::move(*event));
    return events;
  }

  std::shared_ptr<CountingProxy> proxy;
  // Optional because both channel ends come out of one call in the constructor body, after the
  // members have been initialised; filled from then on.
  std::optional<desktop::runtime::Receiver<ControllerEvent>> receiver;
  std::optional<ControllerHandle> handle;
};

inline std::string phase_name(CheckPhase phase) {
  switch (phase) {
    case CheckPhase::JointSession: return "JointSession";
    case CheckPhase::Status: return "Status";
    case CheckPhase::Connectivity: return "Connectivity";
  }
  // The switch has no default, so a compiler that warns about unhandled enumerators points here
  // when a phase is added; only a value outside them gets "?".
  return "?";
}

inline std::string code_name(ClientCode code) {
  switch (code) {
    case ClientCode::ConnectedWithTunnel: return "ConnectedWithTunnel";
    case ClientCode::Connecting: return "Connecting";
    case ClientCode::ConnectedWithoutTunnel: return "ConnectedWithoutTunnel";
    case ClientCode::Disconnected: return "Disconnected";
  }
  return "?";
}

// "StatusPhase 7/Status", "CheckResult 7", ...: the kind, the generation and the phase or code.
inline std::string describe(const ControllerEvent& event) {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, event::StatusPhase>) {
          return "StatusPhase " + std::to_string(e.generation) + "/" + phase_name(e.phase);
        } else if constexpr (std::is_same_v<E, event::PhaseAbandoned>) {
          return "PhaseAbandoned " + std::to_string(e.generation) + "/" + phase_name(e.phase);
        } else if constexpr (std::is_same_v<E, event::CheckResult>) {
          return "CheckResult " + std::to_string(e.generation) + (e.probe ? " probe" : "");
        } else if constexpr (std::is_same_v<E, event::ProbeResult>) {
          return "ProbeResult " + std::to_string(e.generation);
        } else if constexpr (std::is_same_v<E, event::ClientStatus>) {
          if (const auto* code = std::get_if<ClientCode>(&e.result)) {
            return "ClientStatus " + std::to_string(e.generation) + " " + code_name(*code);
          }
          return "ClientStatus " + std::to_string(e.generation) + " error " + std::get<std::string>(e.result);
        } else if constexpr (std::is_same_v<E, event::PowerFinished>) {
          return std::string("PowerFinished ") + (e.failed ? "failed" : "ok");
        } else if constexpr (std::is_same_v<E, event::RoutingFinished>) {
          return std::string("RoutingFinished ") + (e.failed ? "failed" : "ok");
        } else {
          // Switch progress and switch results land here, without their generation.
          return "other";
        }
      },
      event);
}

inline std::vector<std::string> describe_all(const std::vector<ControllerEvent>& events) {
  std::vector<std::string> out;
  for (const ControllerEvent& event : events) out.push_back(describe(event));
  return out;
}

}  // namespace brivel::controller::workers
