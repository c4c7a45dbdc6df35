#pragma once
// Store: the desktop state the controller (main thread), the page's commands (main thread and their
// workers) and the window's handlers share: where the user's files are, what the page loaded, the
// last Snapshot sent, the controller's action sink and the page's flags. One per process, registered
// in the shell's shared state as DesktopState and reached by type.
//
// Every user takes the lock, reads or writes a few fields and releases it; nobody calls the action
// sink, creates a window or sends an event to the page while holding it (copy the sink, release,
// then call the copy). A poisoned lock is handled by each user as its own description says.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/poisonable.h"
#include "settings/model/direct_rules.h"
#include "settings/model/page_snapshot.h"

namespace brivel::desktop {

class Shell;

// The profile files as the settings page loaded them; defined by the settings commands.
struct ProfileBaseline;

// Each call posts the text (an action id or a notice) to the controller; any thread; only queues.
using ActionSink = std::function<void(std::string)>;

struct Store {
  std::filesystem::path profile_path;  // "profile.json" in the per-user data folder; never changes
  std::optional<settings::DirectRules> direct_rules;  // as the page last loaded or saved them
  std::optional<settings::Snapshot> last_snapshot;    // the one last sent with "desktop-state"
  std::shared_ptr<const ProfileBaseline> loaded_settings;
  std::optional<std::string> rules_read_error;
  ActionSink action_sink;  // empty until the start installs the controller's
  bool page_ready = false;
  bool quit_confirmed = false;
  bool dirty = false;  // the page holds unsaved changes
  bool busy = false;   // an operation runs, as the controller reports it
};

using DesktopState = Poisonable<Store>;

// A new Store for `profile_path`, every other field empty or false.
std::shared_ptr<DesktopState> make_desktop_state(std::filesystem::path profile_path);

// The shell's Store. Build registers it before anything can ask, so it is always there.
DesktopState& desktop_state(Shell& shell);

}  // namespace brivel::desktop
