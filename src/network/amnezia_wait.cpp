/*
 * Waits for the Amnezia tunnel to come up beside an existing Cisco session, and later watches that
 * both stay up. Each waiting pass checks Cisco first, then opens AmneziaVPN's packet filter tables
 * for the Cisco servers, and only then looks for the tunnel, which must be seen on the same
 * interface twice. The caller's AmneziaWait carries the grace deadline and the last table error
 * from pass to pass. The watcher runs on its own thread and shares cancel tokens and a flag with
 * its caller; on a loss it prints the reason and cancels the owner. Time limits are set through
 * operation contexts, which bound the tools being run.
 */
#include "network/amnezia_wait.h"

#include <cstdio>

#include "control/tool_runner.h"
#include "network/amnezia_tunnel.h"
#include "network/cisco_service.h"
#include "platform/tools.h"

namespace brivel::network {
namespace {

using control::MonotonicClock;
using namespace std::chrono_literals;

constexpr auto kReassertingGrace = 5s;
constexpr auto kWaitPause = 500ms;
// Serves both as the time between the starts of two looks and as the deadline for the tools within
// one look.
constexpr auto kWatchPass = 2s;
// Kept short so that a stop request is noticed within about 20 ms and not at the end of the 2 s
// pass.
constexpr auto kWatchPoll = 20ms;

Result<CiscoStatus> cisco_status(std::string_view service_id) {
  Result<std::string> text = control::run_tool_text(tools::kScutil, {"--nc", "status", std::string(service_id)});
  if (!text) return fail(text.error());
  return parse_nc_status(*text);
}

// Adds the servers to AmneziaVPN's tables when they exist. False when the tables could not be
// read: that is only remembered, and the pass skips its look at the tunnel.
Result<bool> open_pf_tables(AmneziaWait& wait, bool reasserting) {
  control::OperationContext narrowed = control::current_operation_context();
  const MonotonicClock::duration cap = 2s;
  // Only ever tightens the limit: an existing 1 s stays 1 s, while 10 s or no limit becomes 2 s.
  narrowed.tool_limit = narrowed.tool_limit ? std::min(*narrowed.tool_limit, cap) : cap;
  // While Cisco is reasserting, work on the tables must not run past the end of its grace period.
  if (reasserting && wait.reasserting_until) {
    narrowed.deadline = narrowed.deadline ? std::min(*narrowed.deadline, *wait.reasserting_until)
                                          : *wait.reasserting_until;
  }
  control::OperationContextGuard guard = control::enter_operation_context(std::move(narrowed));
  Result<bool> tables = wait.pf->read_tables();
  if (!tables) {
    wait.last_pf_error = tables.error().chain();
    return false;
  }
  // A successful false means there are no tables, so there is nothing to add and the pass goes on.
  // Once tables exist, a failed addition ends the whole wait, unlike a failed read.
  if (*tables) {
    for (const std::string& address : wait.vpn_server_addresses) {
      if (Result<void> added = wait.pf->allow_server(address); !added) return fail(added.error());
    }
    for (const std::string& address : wait.corporate_dns_servers) {
      if (Result<void> added = wait.pf->allow_dns_server(address); !added) return fail(added.error());
    }
  }
  wait.last_pf_error.reset();
  return true;
}

// Returns an interface only when two successive looks agree, so a route seen while the network is
// still changing is not taken. Looks of none, utun4, utun4 end at the third; utun4, utun5, utun5
// also need three.
Result<std::string> wait_passes(AmneziaWait& wait) {
  std::optional<std::string> previous;
  for (;;) {
    if (Result<void> checked = control::check_operation(); !checked) return fail(checked.error());
    Result<CiscoStatus> status = cisco_status(wait.cisco_service_id);
    if (!status) return fail(status.error());
    // Checked again because the status run takes time, during which the operation may have been
    // cancelled or run out of time.
    if (Result<void> checked = control::check_operation(); !checked) return fail(checked.error());

    bool reasserting = false;
    if (*status == CiscoStatus::Reasserting) {
      // Set only when still empty, so later passes count against the same 5 s and do not extend
      // it.
      if (!wait.reasserting_until) wait.reasserting_until = MonotonicClock::now() + kReassertingGrace;
      if (MonotonicClock::now() >= *wait.reasserting_until) {
        return fail(
            "Cisco не восстановил соединение за 5 секунд после изменения сети. Brivel не отправляла команду "
            "повторного подключения");
      }
      reasserting = true;
    } else if (*status != CiscoStatus::Connected) {
      return fail(
          "Существующая сессия Cisco прервалась. Brivel не переподключает её автоматически; проверьте Cisco и "
          "повторите совместный режим");
    }

    Result<bool> tables = open_pf_tables(wait, reasserting);
    if (!tables) return fail(tables.error());

    // While Cisco is reasserting, or when the tables could not be read, the tunnel is not looked
    // at and `previous` keeps its value.
    if (*tables && !reasserting) {
      Result<AmneziaDetection> detection = detect_amnezia_tunnel();
      if (!detection) return fail(detection.error());
      std::optional<std::string>& seen = detection->tunnel.interface;
      // The test for a value matters: two empty looks in a row also compare equal, and there would
      // be no name to return.
      if (seen && seen == previous) return std::move(*seen);
      previous = std::move(seen);
    }
    if (Result<void> paused = control::sleep_cancellable(kWaitPause); !paused) return fail(paused.error());
  }
}

bool tunnel_lost(std::string_view expected) {
  Result<AmneziaDetection> detection = detect_amnezia_tunnel();
  if (!detection) return false;  // a failed look is not a loss
  // An empty optional differs from any name, so a vanished tunnel and one that moved both count as
  // lost.
  return detection->tunnel.interface != expected;
}

// A failed status run is not a loss, but Reasserting is: unlike the wait, the watcher gives no
// grace period.
bool cisco_lost(std::string_view service_id) {
  Result<CiscoStatus> status = cisco_status(service_id);
  return status && *status != CiscoStatus::Connected;
}

void joint_watch_loop(std::string expected, std::string service_id, std::shared_ptr<control::CancelToken> stop,
                      std::shared_ptr<std::atomic<bool>> watch_cisco, std::shared_ptr<control::CancelToken> owner) {
  while (!stop->is_cancelled()) {
    const MonotonicClock::time_point start = MonotonicClock::now();
    // Ties the tools of this pass to `stop`, so cancelling it can also end a look in progress;
    // each tool is limited to 1 s.
    control::OperationContextGuard guard = control::enter_operation_context({stop, start + kWatchPass, 1s});
    const bool tunnel = tunnel_lost(expected);
    // The flag is read on each pass, so Cisco watching can be switched on later; while it is
    // false, scutil is not run.
    const bool cisco = watch_cisco->load() && cisco_lost(service_id);
    // `stop` is tested again because it may have been cancelled during the looks; the loss is then
    // not reported and the owner is left alone.
    if (!stop->is_cancelled() && (tunnel || cisco)) {
      std::fprintf(stderr, "Совместное соединение прервано: %s\n",
                   tunnel ? "туннель Amnezia исчез или изменился" : "AnyConnect отключился");
      std::fflush(stderr);
      // Comes after the message is flushed, so whoever reacts to the cancellation finds the reason
      // already printed.
      owner->cancel();
      return;
    }
    while (!stop->is_cancelled() && MonotonicClock::now() - start < kWatchPass) std::this_thread::sleep_for(kWatchPoll);
  }
}

}  // namespace

Result<std::string> wait_for_amnezia(AmneziaWait& wait) {
  const MonotonicClock::time_point wait_deadline = MonotonicClock::now() + wait.time_limit;
  control::OperationContext narrowed = control::current_operation_context();
  // The earlier deadline wins, so the wait's own time limit cannot extend the one set by the
  // caller.
  narrowed.deadline = narrowed.deadline ? std::min(*narrowed.deadline, wait_deadline) : wait_deadline;
  control::OperationContextGuard guard = control::enter_operation_context(std::move(narrowed));
  Result<std::string> interface = wait_passes(wait);
  // Only failures at or after the wait's own deadline get this context. An earlier one, such as a
  // lost Cisco session, is returned as it is.
  if (!interface && MonotonicClock::now() >= wait_deadline) {
    return fail(interface.error().context(std::string(kAmneziaWaitEnded)));
  }
  return interface;
}

// The thread holds its own shared pointers to both tokens and the flag, so they live as long as it
// runs. It ends by itself after a loss, but still has to be joined; otherwise cancel `stop` first,
// then join.
JointWatcher start_joint_watcher(std::string expected_interface, std::string cisco_service_id,
                                 std::shared_ptr<control::CancelToken> owner) {
  JointWatcher watcher{std::make_shared<control::CancelToken>(), std::make_shared<std::atomic<bool>>(false), {}};
  watcher.thread = std::thread(joint_watch_loop, std::move(expected_interface), std::move(cisco_service_id),
                               watcher.stop, watcher.watch_cisco, std::move(owner));
  return watcher;
}

}  // namespace brivel::network
