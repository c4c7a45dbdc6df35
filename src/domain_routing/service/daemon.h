#pragma once
// The routing daemon: the long-running root process that launchd starts from the routing folder's
// copy of the program. It holds "service.lock", runs the evaluation pass after every network or
// data-folder change (at the latest every 3 or 6 s), publishes "status.json", turns lasting failures
// into repair notices, removes itself when the application has been thrown away, and on SIGTERM
// restores the corporate DNS scope and stops its engine. One thread runs the loop and the passes.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "settings/model/routing_status.h"

namespace brivel::domain_routing::service {

using DaemonClock = std::chrono::steady_clock;

// The daemon's body after the command-line checks; returns after a stop or a self-removal.
Result<void> run_routing_daemon(std::uint32_t uid);

// Installed for SIGTERM and SIGINT: marks the stop and cancels a running pass, nothing else.
void handle_stop_signal(int signal);

// Whether one routing-socket message is a change worth a pass: a route added, deleted or changed
// without error (28 bytes or more), or an address or interface change.
bool route_message_relevant(std::string_view message);

// rmdir of the routing folder itself; fails when it is not empty.
Result<void> remove_routing_folder();

// When a lasting failure, and the recovery after it, becomes a repair notice.
class RepairNoticeTimer {
 public:
  struct Notice {
    std::string title;
    std::string body;
    std::string details;
    bool warning = false;
  };
  // One cycle's outcome: `failure` is the error's whole chain when the pass failed.
  std::optional<Notice> observe(const std::optional<std::string>& failure, std::string_view message,
                                DaemonClock::time_point now);

 private:
  std::optional<DaemonClock::time_point> failure_since_;
  std::optional<std::string> reported_;
};

// Whether an unchanged status is due again, and the once-a-minute complaint about failed writes.
class StatusPublisher {
 public:
  bool needs_write(const settings::Status& status, DaemonClock::time_point now) const;
  void written(const settings::Status& status, DaemonClock::time_point now);
  // Whether a failed write is worth a line on standard error now.
  bool complain(DaemonClock::time_point now);
  void clear_complaint() { last_complaint_.reset(); }

 private:
  std::optional<settings::Status> last_;
  DaemonClock::time_point last_at_{};
  std::optional<DaemonClock::time_point> last_complaint_;
};

}  // namespace brivel::domain_routing::service
