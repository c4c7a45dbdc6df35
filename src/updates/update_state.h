#pragma once
// updates::State: the one record that the update threads, the controller and the settings page
// share, with the page's view of it (UpdateStatus) and the "update-status" event. Held by
// UpdateApplication behind its mutex; every holder keeps the lock only to read or write fields,
// send the event, call the notifier or start a thread.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "updates/manifest.h"

namespace brivel::updates {

// A release that has been downloaded and whose signature has verified, with the archive's bytes.
struct PendingUpdate {
  Release release;
  std::string archive;
};

// false: a check left a pending update (the controller's UpdateReady); true: an installation
// succeeded (UpdateInstalled). Only queues a controller event: it never waits for the main thread.
using UpdateNotifier = std::function<void(bool installed)>;

struct State {
  std::optional<PendingUpdate> pending;
  std::string message;
  bool busy = false;
  UpdateNotifier notifier;
  bool installing = false;
};

struct UpdateStatus {
  bool busy = false;
  std::string message;
  bool operator==(const UpdateStatus&) const = default;
};

inline constexpr std::string_view kUpdateStatusEvent = "update-status";

// {"busy":true,"message":"Проверяю обновления…"}
std::string serialize_update_status(const UpdateStatus& status);

// The page side of the shell as the update code uses it: sends one event with a JSON payload to
// every web view of the application. Only enqueues; any thread.
class PageEvents {
 public:
  virtual ~PageEvents() = default;
  virtual Result<void> emit(std::string_view event, std::string payload) = 0;
};

}  // namespace brivel::updates
